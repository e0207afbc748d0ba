#!/usr/bin/env bash
# Runs the dashboard's browser tests: starts the built service in a scratch directory on a free
# port, with the stand-in interpreter first on PATH, and runs node's test runner over *.test.mjs.
#
#   tests/browser/run.sh [path/to/planomat]     (default: build/planomat)
#   PLANOMAT_STANDIN_DIR=...                      (default: standin/ beside the binary)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
binary="$(realpath "${1:-${PLANOMAT_BIN:-$root/build/planomat}}")"
standin="$(realpath "${PLANOMAT_STANDIN_DIR:-$(dirname "$binary")/standin}")"

[[ -x "$binary" ]] || { echo "no service binary at $binary: build the planomat target" >&2; exit 1; }
[[ -x "$standin/pwsh" ]] || { echo "no stand-in interpreter at $standin/pwsh: build pwsh_standin" >&2; exit 1; }

if ! command -v chromium >/dev/null && ! command -v chromium-browser >/dev/null; then
  sudo=""; [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq && $sudo apt-get install -y -qq chromium
fi
command -v node >/dev/null || { echo "node is required" >&2; exit 1; }
if [[ ! -d "$here/node_modules/playwright-core" ]]; then
  (cd "$here" && npm ci --no-audit --no-fund)
fi

scratch="$(mktemp -d)"
service_pid=""
cleanup() {
  if [[ -n "$service_pid" ]]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

port="$(node -e "const s = require('net').createServer().listen(0, '127.0.0.1', () => { console.log(s.address().port); s.close(); })")"
node "$here/fixture.mjs" "$scratch" "$port"

(cd "$scratch" && PATH="$standin:$PATH" exec "$binary") 2>"$scratch/service.log" &
service_pid=$!

for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "the service did not start:" >&2; cat "$scratch/service.log" >&2; exit 1
  fi
  sleep 0.1
done

export PLANOMAT_URL="http://127.0.0.1:$port"
status=0
(cd "$here" && node --test ./*.test.mjs) || status=$?
# Editing changes the task list that the files above compare with, so it runs after them.
if [[ $status -eq 0 ]]; then (cd "$here" && node --test ./editing.serial.mjs) || status=$?; fi
if [[ $status -ne 0 ]]; then echo "--- service log ---" >&2; cat "$scratch/service.log" >&2; fi
exit $status
