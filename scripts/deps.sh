#!/usr/bin/env bash
# Installs the Debian packages that meridian needs, when missing.
#   scripts/deps.sh build   what configuring and building the server needs (make run)
#   scripts/deps.sh         that and what the tests need (make test, CI)
set -euo pipefail
build=(cmake ninja-build g++ make zlib1g-dev libdeflate-dev liburing-dev libgtest-dev python3)
# Test tools: clients, the proxies of deploy/ (and openssl), systemd-analyze and
# systemd-socket-activate, the man page checkers, dpkg-shlibdeps for the package, and
# Clang with its libFuzzer and sanitizer runtimes for fuzz/run.
tests=(tzdata curl wget procps iproute2 haproxy nginx openssl systemd groff-base man-db dpkg-dev
       clang libclang-rt-14-dev)
packages=("${build[@]}")
[ "${1:-all}" = build ] || packages+=("${tests[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
