#!/usr/bin/env bash
# Runs the Windows build of planomat.exe under Wine in a scratch folder and checks it from the
# Linux side: start-up line, the page behind Basic Auth, a manual run through the stand-in
# pwsh.exe found on the PATH, and the orderly stop on SIGINT, which Wine delivers to the program
# as Ctrl+C. (Wine ends a program on SIGTERM without a console event, so the terminate path is
# not reachable from here.)
# Usage: scripts/wine-check.sh [build-folder]   (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build-windows}")
wine=/usr/lib/wine/wine64
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
# Windows without a display, for the hidden window that hears of a set clock.
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
# With a graphics driver, a program that crashes would wait for a click on Wine's crash dialog;
# without the dialog its debugger prints the backtrace and the program ends.
"$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1

scratch=$(mktemp -d)
server=""
cleanup() {
  if [[ -n "$server" ]]; then kill -KILL "$server" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
check() {  # check <description> <command...>
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

# A port nobody listens on now, below the system's range of client ports (32768 and up), which
# the connections of tests running beside this one may hold without listening on them.
while :; do
  port=$(shuf -i 20000-32000 -n 1)
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done
mkdir -p "$scratch/work/Skripte" "$scratch/bin"
cp "$build/standin/pwsh.exe" "$scratch/bin/"
printf "Write-Output 'Grüße aus Wine'\n[Console]::Error.WriteLine('auf stderr')\n" \
  >"$scratch/work/Skripte/grüße.ps1"
printf "Write-Output 'gleich'\nexit 3\n" >"$scratch/work/Skripte/fehler.ps1"
cat >"$scratch/work/tasks.json" <<EOF
{
  "listen": "127.0.0.1:$port",
  "username": "admin",
  "password": "geheim",
  "scripts_dir": "Skripte",
  "tasks": [
    {"name": "Grüße", "path": "grüße.ps1"},
    {"name": "Fehler", "path": "fehler.ps1"}
  ]
}
EOF

url="http://127.0.0.1:$port"
(cd "$scratch/work" && exec env WINEPATH="Z:${scratch//\//\\}\\bin" "$wine" "$build/planomat.exe" \
  2>"$scratch/log.txt") &
server=$!

for _ in $(seq 1 150); do
  curl -s -o /dev/null "$url/" && break
  sleep 0.2
done

status() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
check "start-up line" grep -q "Weboberfläche: $url  (Basic Auth aktiv)" "$scratch/log.txt"
check "the page asks for credentials" test "$(status "$url/")" = 401
check "the page answers with them" test "$(status -u admin:geheim "$url/")" = 200

token=$(curl -s -u admin:geheim "$url/" | sed -n 's/.*CSRF = "\([^"]*\)".*/\1/p' | head -1)
run() { curl -s -u admin:geheim --data-urlencode "name=$1" --data-urlencode "csrf_token=$token" "$url/api/run"; }
logs() { curl -s -u admin:geheim -G --data-urlencode "name=$1" -X POST "$url/api/logs"; }
check "a run through the stand-in succeeds" test "$(run Grüße)" = OK
check "its output is kept byte for byte" grep -q 'Grüße aus Wine\\nauf stderr' <(logs Grüße)
check "a failing run reports its exit code" test "$(run Fehler)" = "Run failed: exit status 3"

kill -INT "$server"
code=0
wait "$server" || code=$?
server=""
check "SIGINT ends the program with status 0" test "$code" = 0
check "the stop is logged in order" \
  diff <(sed 's/^[0-9/]* [0-9:]* //' "$scratch/log.txt" | tail -2) \
  <(printf 'Beende... speichere Konfiguration.\nServer gestoppt.\n')
check "tasks.json was saved with a secret" grep -q '"csrf_secret": ' "$scratch/work/tasks.json"
check "no temporary file is left" test ! -e "$scratch/work/.tasks.json.tmp"

if [[ $failures -ne 0 ]]; then
  echo "--- log"; cat "$scratch/log.txt"
  exit 1
fi
