#!/usr/bin/env bash
# Builds the release preset and runs every benchmark program; each prints the build it measured
# and its own figures.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release
for bench in build-release/bench/*_bench; do
  [[ -x "$bench" ]] || continue
  echo "== $(basename "$bench")"
  "$bench"
done
