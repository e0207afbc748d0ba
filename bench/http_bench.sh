#!/usr/bin/env bash
# Runs the HTTP benchmark with its comparison tools: wrk drives the load and nginx serves the
# same bytes as static files; scripts/install-deps.sh installs them when missing.
# Usage: bench/http_bench.sh [measurement number ...]   (the release build, in build-release/)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh bench
cmake --preset release >/dev/null
cmake --build --preset release --target http_bench
build-release/bench/http_bench "$@"
