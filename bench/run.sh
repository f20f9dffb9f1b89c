#!/usr/bin/env bash
# Benchmarks meridian side by side with nginx on loopback and prints ratios.
# Usage: bench/run.sh [--quick] [scenario ...]   (scenarios are listed in bench/bench.py)
set -euo pipefail
cd "$(dirname "$0")/.."
missing=()
for p in nginx-light wrk curl python3 strace g++; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  # The package starts a system nginx on port 80; the benchmark runs its own.
  (service nginx stop || true) >/dev/null 2>&1
fi
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERIDIAN_TESTS=OFF >/dev/null
cmake --build build-release --target meridian -j2 >/dev/null
# The counting allocator that the allocations scenario preloads into meridian.
g++ -std=c++20 -O2 -Wall -Wextra -shared -fPIC -o build-release/alloc_count.so bench/alloc_count.cpp
# idle_memory holds 10,000 client sockets here and as many in each server: ask for room
# beyond the default hard limit where we may (root), else take what the hard limit allows.
hard=$(ulimit -Hn)
if [[ $hard != unlimited ]] && ((hard < 65536)); then ulimit -Hn 65536 2>/dev/null || true; fi
ulimit -n "$(ulimit -Hn)"
exec python3 bench/bench.py --meridian build-release/meridian \
  --alloc-counter build-release/alloc_count.so "$@"
