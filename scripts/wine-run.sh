#!/usr/bin/env bash
# Runs a Windows test program under Wine for CTest. Under heavy load Wine now and then fails to
# start a program at all: it ends at once with a failure status and without a byte of output, or
# its only output is Wine's own client errors (a server that was closing as it started). Such a
# start is tried once more, and said so, so that a test fails only for what the program itself
# did. A program that printed anything else, or ran for a while without output, is never run
# again. WINE_RUN_WINE, when set, is run instead of Wine: the stand-in of this script's test.
set -uo pipefail
wine=${WINE_RUN_WINE:-/usr/lib/wine/wine64}
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

run() {
  started=$(date +%s%N)
  "$wine" "$@" >"$out" 2>"$err"
  status=$?
  elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
}

# Prints how the start failed when it is one to try again, else fails.
failed_start() {
  local client_error='^wine client error:'
  (( status != 0 )) || return 1
  if [[ ! -s $out && ! -s $err ]]; then
    (( elapsed_ms < 2000 )) && echo "without output"
  else
    ! grep -qvh "$client_error" "$out" "$err" &&
      echo "with only Wine client errors ($(grep -h -m 1 "$client_error" "$err" "$out" | head -n 1))"
  fi
}

run "$@"
if how=$(failed_start); then
  echo "wine-run: $1 ended with status $status after ${elapsed_ms} ms $how; starting it once more" >&2
  run "$@"
fi
cat "$out"
cat "$err" >&2
exit "$status"
