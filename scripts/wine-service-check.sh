#!/usr/bin/env bash
# Installs the Windows build of planomat.exe as a service in a scratch Wine prefix and drives it
# with Wine's sc and net, as an administrator would: start, the page over HTTP, a schedule
# change, net stop, then the saved file and planomat.log; and a start with a broken tasks.json,
# whose fatal line must land in planomat.log while the service ends stopped; finally the
# parameter-change control, which reads an edited tasks.json again while the service runs.
# Usage: scripts/wine-service-check.sh [build-folder]   (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build-windows}")
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
scratch=$(mktemp -d)
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all

cleanup() {
  "$wineserver" -k 2>/dev/null || true  # this prefix's server only: WINEPREFIX is ours
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
check() {  # check <description> <command...>
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

# Wine ends services.exe, and the service with it, when the last program of the prefix ends,
# unless the prefix's server is persistent; it has to be started so before anything else runs.
mkdir -p "$WINEPREFIX"
"$wineserver" -p
"$wine" wineboot >/dev/null 2>&1
# Windows without a display, for the hidden window that hears of a set clock.
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
# With a graphics driver, a program that crashes would wait for a click on Wine's crash dialog;
# without the dialog its debugger prints the backtrace and the program ends.
"$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1

# Below the system's range of client ports (32768 and up), which the connections of tests
# running beside this one may hold without listening on them.
while :; do
  port=$(shuf -i 20000-32000 -n 1)
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done
folder="$WINEPREFIX/drive_c/Planomat"
mkdir -p "$folder"
cp "$build/planomat.exe" "$folder/"
cat >"$folder/tasks.json" <<EOF
{
  "listen": "127.0.0.1:$port",
  "username": "admin",
  "password": "geheim",
  "tasks": [{"name": "Nachtlauf", "path": "nacht.ps1", "interval": "1h"}]
}
EOF

# The state and both exit codes, as "STOPPED 1066 1".
state() {
  "$wine" sc query Planomat | tr -d '\r' | awk '/STATE/ {s = $4} /WIN32_EXIT_CODE/ {w = $3}
    /SERVICE_EXIT_CODE/ {c = $3} END {print s, w, c}'
}
waitForState() {  # waitForState <state>: up to about 15 seconds
  for _ in $(seq 1 30); do
    [[ "$(state) " == "$1 "* ]] && return 0
    sleep 0.2
  done
  return 1
}
withoutTimes() { sed 's/^[0-9/]* [0-9:]* //' "$folder/planomat.log"; }

"$wine" sc create Planomat binPath= 'C:\Planomat\planomat.exe' start= auto >/dev/null
quiet() { "$@" >/dev/null; }
check "net start starts the service" quiet "$wine" net start Planomat
check "it reports running" waitForState RUNNING

url="http://127.0.0.1:$port"
for _ in $(seq 1 50); do
  curl -s -o /dev/null "$url/" && break
  sleep 0.2
done
status() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
check "the page answers over HTTP" test "$(status -u admin:geheim "$url/")" = 200
token=$(curl -s -u admin:geheim "$url/" | sed -n 's/.*CSRF = "\([^"]*\)".*/\1/p' | head -1)
changed=$(curl -s -u admin:geheim --data-urlencode name=Nachtlauf --data-urlencode interval=2h30m \
  --data-urlencode "csrf_token=$token" "$url/api/set-interval")
check "a schedule change is taken" test "$changed" = OK

# The change saved the file at once; remove it, so that only the stop's save can bring the
# change (and the generated secret) back. (A file put back by hand would be a hand edit, which
# the save takes in first.)
rm "$folder/tasks.json"
check "net stop stops the service" quiet "$wine" net stop Planomat
check "it ends stopped with exit code 0" waitForState "STOPPED 0 0"
check "the stop saved tasks.json" grep -q '"csrf_secret": ' "$folder/tasks.json"
check "tasks.json holds the changed interval" grep -q '"interval": "2h30m"' "$folder/tasks.json"
check "planomat.log has the start and the stop in order" diff <(withoutTimes) \
  <(printf 'Weboberfläche: %s  (Basic Auth aktiv)\nBeende... speichere Konfiguration.\nServer gestoppt.\n' "$url")
check "planomat.log has LF line ends only" bash -c "! grep -q $'\r' '$folder/planomat.log'"

printf '{"listen": ' >"$folder/tasks.json"
"$wine" net start Planomat >/dev/null 2>&1 || true
check "a broken tasks.json ends the service stopped with exit code 1" \
  waitForState "STOPPED 1066 1"
check "its fatal line is appended to planomat.log" \
  test "$(withoutTimes | tail -1)" = "tasks.json fehlerhaft: unexpected EOF"
check "the earlier lines stay" test "$(withoutTimes | wc -l)" = 4

# The parameter-change control ("sc control Planomat paramchange" on Windows; Wine's sc has no
# "control", so a small tool of the build sends it) reads tasks.json again: a task added by hand
# is served without a restart.
configWith() {  # configWith <tasks>
  printf '{"listen": "127.0.0.1:%s", "username": "admin", "password": "geheim", "tasks": [%s]}' \
    "$port" "$1" >"$folder/tasks.json"
}
configWith '{"name": "Nachtlauf", "path": "nacht.ps1", "interval": "1h"}'
check "the service starts again" quiet "$wine" net start Planomat
check "it reports running again" waitForState RUNNING
for _ in $(seq 1 50); do
  curl -s -o /dev/null "$url/" && break
  sleep 0.2
done
check "a task not in the file is unknown" test "$(status -u admin:geheim "$url/api/logs?name=Neu")" = 404
configWith '{"name": "Nachtlauf", "path": "nacht.ps1", "interval": "1h"}, {"name": "Neu", "path": "neu.ps1"}'
check "the parameter-change control is sent" "$wine" "$build/standin/service_control.exe" Planomat paramchange
reloaded() { withoutTimes | grep -q '^tasks.json neu geladen: 1 neu, 0 geändert, 0 entfernt$'; }
waitForReload() {
  for _ in $(seq 1 50); do reloaded && return 0; sleep 0.2; done
  return 1
}
check "the service reads tasks.json again" waitForReload
check "the added task is served" test "$(status -u admin:geheim "$url/api/logs?name=Neu")" = 200
check "net stop stops it again" quiet "$wine" net stop Planomat
check "it ends stopped with exit code 0 again" waitForState "STOPPED 0 0"

if [[ $failures -ne 0 ]]; then
  echo "--- planomat.log"; cat "$folder/planomat.log"
  echo "--- service"; state
  exit 1
fi
