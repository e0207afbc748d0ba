#!/usr/bin/env bash
# Runs the HTTP benchmark with its comparison tools: wrk drives the load and nginx serves the
# same bytes as static files; scripts/install-deps.sh installs them when missing.
# Usage: bench/http_bench.sh [--server-cores LIST --load-cores LIST] [measurement number ...]
#   (the release build, in build-release/; LIST as taskset takes it, such as 8-11)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh bench
cmake --preset release >/dev/null
cmake --build --preset release --target http_bench
build-release/bench/http_bench "$@"
