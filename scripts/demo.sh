#!/usr/bin/env bash
# Builds the service and starts it on the example configuration in run/ (git-ignored), so the
# tracked example is never rewritten. Stop it with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build
cmake --preset default >/dev/null
cmake --build --preset default --target planomat pwsh_standin

mkdir -p run
scripts/demo-config.sh run

if ! command -v pwsh >/dev/null && ! command -v powershell >/dev/null; then
  echo "No PowerShell found on PATH: using the project's stand-in interpreter (build/standin/pwsh)," >&2
  echo "which runs only the small PowerShell subset of the example scripts." >&2
  export PATH="$PWD/build/standin:$PATH"
fi
password=$(sed -n 's/^  "password": "\(.*\)",$/\1/p' run/tasks.json)
echo "Open http://127.0.0.1:8080/ (user admin, password $password, kept in run/tasks.json)." >&2
cd run && exec ../build/planomat
