#!/usr/bin/env bash
# Benchmarks meridian side by side with nginx on loopback and prints ratios.
# Usage: bench/run.sh [--quick] [scenario ...]
set -euo pipefail
cd "$(dirname "$0")/.."
missing=()
for p in nginx-light wrk curl python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  # The package starts a system nginx on port 80; the benchmark runs its own.
  (service nginx stop || true) >/dev/null 2>&1
fi
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERIDIAN_TESTS=OFF >/dev/null
cmake --build build-release --target meridian >/dev/null
ulimit -n "$(ulimit -Hn)"
exec python3 bench/bench.py --meridian build-release/meridian "$@"
