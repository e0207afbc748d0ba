#!/usr/bin/env bash
# Runs a Windows test program under Wine for CTest. Under heavy load Wine now and then fails to
# start a program at all: it ends at once with a failure status and without a byte of output.
# Such a start is tried once more, and said so, so that a test fails only for what the program
# itself did. A program that printed anything or ran for a while is never run again.
set -uo pipefail
wine=/usr/lib/wine/wine64
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

run() {
  started=$(date +%s%N)
  "$wine" "$@" >"$out" 2>"$err"
  status=$?
  elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
}

run "$@"
if (( status != 0 && elapsed_ms < 2000 )) && [[ ! -s $out && ! -s $err ]]; then
  echo "wine-run: $1 ended with status $status after ${elapsed_ms} ms without output; starting it once more" >&2
  run "$@"
fi
cat "$out"
cat "$err" >&2
exit "$status"
