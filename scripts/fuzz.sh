#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", build-fuzz/) and runs each for a number of
# seconds, starting from its seeds in fuzz/corpus/<target>/ and the inputs that earlier runs
# found, which are kept in the git-ignored fuzz-runs/<target>/corpus/.
# Usage: scripts/fuzz.sh [seconds per target, default 20] [target...] [-- libFuzzer options...]
#   FUZZ_JOBS: how many targets run at once (default 2).
# A target's own options (such as -max_len) are the lines of fuzz/<target>.options. A failing
# input is left as fuzz-runs/<target>/crash-<hash> (or leak-, timeout-, oom-); replay it with
#   build-fuzz/fuzz/fuzz_<target> fuzz-runs/<target>/crash-<hash>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
targets=()
while [[ $# -gt 0 && $1 != -- ]]; do targets+=("$1"); shift; done
[[ ${1:-} == -- ]] && shift
extra=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  # Every target is built from fuzz/<target>_fuzz.cpp.
  for source in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$source" _fuzz.cpp)")
  done
fi
jobs=${FUZZ_JOBS:-2}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 4 --target "${targets[@]/#/fuzz_}"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
root=$PWD

# Runs one target; its output goes to fuzz-runs/<target>.log.
fuzz_one() {
  local target=$1 options=()
  local out="$root/fuzz-runs/$target"
  mkdir -p "$out/corpus"
  if [[ -f "fuzz/$target.options" ]]; then
    mapfile -t options < <(grep -v '^[[:space:]]*\(#\|$\)' "fuzz/$target.options")
  fi
  # -timeout: one input that runs for 10 s counts as a hang; the outer limit is a safety net.
  timeout --kill-after=10 $((seconds + 120)) "build-fuzz/fuzz/fuzz_$target" \
    -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$out/" \
    "${options[@]}" "${extra[@]}" "$out/corpus" "fuzz/corpus/$target" \
    >"$root/fuzz-runs/$target.log" 2>&1
}

failed=()
running=()
report() {
  local target=$1 status=$2
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "fuzz-runs/$target.log" | grep -o '[0-9]*$' || true)
  echo "fuzz_$target: ${runs:-?} runs$([[ $status -ne 0 ]] && echo ", FAILED (status $status)")"
  [[ $status -ne 0 ]] && failed+=("$target")
  return 0
}

mkdir -p fuzz-runs
declare -A pid_of
for target in "${targets[@]}"; do
  while [[ ${#running[@]} -ge $jobs ]]; do
    wait -n -p done_pid "${running[@]}" && status=0 || status=$?
    for t in "${!pid_of[@]}"; do
      if [[ ${pid_of[$t]} == "$done_pid" ]]; then report "$t" "$status"; unset "pid_of[$t]"; fi
    done
    running=("${pid_of[@]}")
  done
  fuzz_one "$target" &
  pid_of[$target]=$!
  running=("${pid_of[@]}")
done
for t in "${!pid_of[@]}"; do
  wait "${pid_of[$t]}" && status=0 || status=$?
  report "$t" "$status"
done

if [[ ${#failed[@]} -gt 0 ]]; then
  for target in "${failed[@]}"; do
    echo "== fuzz_$target failed:" >&2
    tail -n 40 "fuzz-runs/$target.log" >&2
  done
  exit 1
fi
