#!/usr/bin/env bash
# Which failed starts scripts/wine-run.sh tries again. A stand-in for Wine runs the command in
# its first argument on the first start and the one in its second on any later start.
# Usage: wine_run_test.sh path/to/wine-run.sh
set -euo pipefail
runner=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/wine" <<'STANDIN'
#!/bin/sh
starts=$(( $(cat "$STARTS") + 1 ))
echo "$starts" >"$STARTS"
if [ "$starts" = 1 ]; then eval "$1"; else eval "$2"; fi
STANDIN
chmod +x "$dir/wine"
export WINE_RUN_WINE="$dir/wine" STARTS="$dir/starts"

client_error="echo 'wine client error:0: recvmsg: Connection reset by peer' >&2"
failures=0
# expect <description> <starts> <status> <stdout> <first start> <later start>
expect() {
  echo 0 >"$STARTS"
  local status=0
  "$runner" "$5" "$6" >"$dir/out" 2>"$dir/err" || status=$?
  local notes got want
  notes=$(grep -c 'starting it once more' "$dir/err" || true)
  got="starts $(cat "$STARTS"), status $status, stdout '$(cat "$dir/out")', notes $notes"
  want="starts $2, status $3, stdout '$4', notes $(( $2 - 1 ))"
  if [[ $got == "$want" ]]; then
    echo "ok   $1"
  else
    echo "FAIL $1: $got; wanted $want"
    sed 's/^/     stderr: /' "$dir/err"
    failures=$((failures + 1))
  fi
}

expect "a failure at once without output is started again" 2 0 ok 'exit 3' 'echo ok'
expect "a failure with only client errors is started again" 2 0 ok "$client_error; exit 1" 'echo ok'
expect "however long it ran" 2 0 ok "sleep 2.1; $client_error; $client_error; exit 1" 'echo ok'
expect "a failure that printed anything else is kept" 1 1 '[ RUN      ] A.B' \
  "$client_error; echo '[ RUN      ] A.B'; exit 1" 'echo ok'
expect "also when that was on stderr" 1 1 '' "echo boom >&2; $client_error; exit 1" 'echo ok'
expect "a long failure without output is kept" 1 3 '' 'sleep 2.1; exit 3' 'echo ok'
expect "a success is kept, even with only client errors" 1 0 '' "$client_error" 'echo ok'
expect "a second failed start is kept, with its status" 2 5 '' 'exit 3' "$client_error; exit 5"
exit $(( failures != 0 ))
