#!/usr/bin/env bash
# Runs the README's shell examples that talk to a running service (the lines that set the
# demo's password and the curl commands) against the demo configuration, as scripts/demo.sh sets
# it up, in a scratch folder and on a free port instead of 8080: each must be answered, none
# with an error status.
# Usage: scripts/readme-examples-check.sh [build-folder]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
build=$(realpath "${1:-build}")

scratch=$(mktemp -d)
server=""
cleanup() {
  if [[ -n "$server" ]]; then
    kill -KILL "$server" 2>/dev/null
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
check() {  # check <description> <command...>
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

# Below the system's range of client ports (32768 and up), which the connections of tests
# running beside this one may hold without listening on them.
while :; do
  port=$(shuf -i 20000-32000 -n 1)
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done
scripts/demo-config.sh "$scratch/run"
sed -i "s/127\.0\.0\.1:8080/127.0.0.1:$port/" "$scratch/run/tasks.json"
(cd "$scratch/run" && exec env PATH="$build/standin:$PATH" "$build/planomat" 2>"$scratch/log.txt") &
server=$!
for _ in $(seq 1 300); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
check "the demo configuration serves" grep -q "Weboberfläche: http://127.0.0.1:$port" "$scratch/log.txt"

# The lines of the README's sh blocks that set the password or call curl, in their order.
mapfile -t examples < <(awk '/^```sh$/ {inside = 1; next} /^```$/ {inside = 0}
  inside && (/^password=/ || /^curl /)' "$source/README.md")
check "the README has the password line and curl examples" test "${#examples[@]}" -ge 3
cd "$scratch"
for example in "${examples[@]}"; do
  command=${example//127.0.0.1:8080/127.0.0.1:$port}
  if [[ $command == password=* ]]; then
    check "$example" eval "$command"
    check "it gives the demo's password" test -n "$password"
    continue
  fi
  # Every example as printed, with the status of its answer written after it.
  status=$(eval "$command -s -o /dev/null -w '%{http_code}'" || true)
  check "$example (status $status)" test "$status" -ge 200 -a "$status" -lt 300
done

if [[ $failures -ne 0 ]]; then
  echo "--- log"; cat "$scratch/log.txt"
  exit 1
fi
