#!/usr/bin/env bash
# Runs the HTTP benchmark with its comparison tools: wrk drives the load and nginx serves the
# same bytes as static files; both are installed with apt-get when missing.
# Usage: bench/http_bench.sh [build directory, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

missing=()
for tool in wrk:wrk nginx:nginx curl:curl; do
  command -v "${tool%%:*}" >/dev/null || [[ -x "/usr/sbin/${tool%%:*}" ]] || missing+=("${tool##*:}")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

if [[ ! -d "$build" ]]; then
  # Optimised builds see Boost.Asio's own code through -Wnull-dereference; keep it a warning.
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS=-Wno-error=null-dereference >/dev/null
fi
cmake --build "$build" --target http_bench
# 2,000 idle connections need about 4,000 descriptors in the one process.
ulimit -n 16384 2>/dev/null || ulimit -n "$(ulimit -Hn)"
"$build/bench/http_bench"
