#!/usr/bin/env bash
# Runs the HTTP benchmark with its comparison tools: wrk drives the load and nginx serves the
# same bytes as static files; scripts/install-deps.sh installs them when missing.
# Usage: bench/http_bench.sh   (builds with the default preset, in build/)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh bench
cmake --preset default >/dev/null
cmake --build --preset default --target http_bench
build/bench/http_bench
