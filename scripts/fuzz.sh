#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz", build-fuzz/) and runs each on its seed corpus in
# fuzz/corpus/<target>/ and then on mutated inputs for a number of seconds.
# Usage: scripts/fuzz.sh [seconds per target, default 20] [target...]
# A failing input is left as build-fuzz/crash-fuzz_<target>-<hash>; rerun it with
#   build-fuzz/fuzz/fuzz_<target> build-fuzz/crash-fuzz_<target>-<hash>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  # Every target is built from fuzz/<target>_fuzz.cpp.
  for source in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$source" _fuzz.cpp)")
  done
fi
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The targets run side by side, one per core; each is cut off if a single input hangs it.
pids=()
for target in "${targets[@]}"; do
  (cd build-fuzz && timeout --kill-after=10 $((seconds + 60)) "fuzz/fuzz_$target" \
     -seconds="$seconds" "../fuzz/corpus/$target" >"fuzz_$target.log" 2>&1) &
  pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then failed+=("${targets[$i]}"); fi
  tail -n 1 "build-fuzz/fuzz_${targets[$i]}.log"
done
if [[ ${#failed[@]} -gt 0 ]]; then
  for target in "${failed[@]}"; do
    echo "== fuzz_$target failed:" >&2
    tail -n 40 "build-fuzz/fuzz_$target.log" >&2
  done
  exit 1
fi
