#!/usr/bin/env bash
# Packs the Windows ZIP and checks it as a new user meets it: its file list, Windows line ends in
# its texts, a tasks.json without a password; then unpacks it into a fresh folder and follows the
# README's steps under Wine: the program refuses to start until a password is set, then serves
# the example tasks. Two tasks of our own check that script output in the OEM code page (850,
# Wine's with a German locale) and in UTF-8 arrive as the same text in the history, its file
# and /api/output.
# Usage: scripts/windows-zip-check.sh [build-folder]   (default build-windows, after its build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build-windows}")
wine=/usr/lib/wine/wine64
# A prefix of the check's own, so that it neither meets nor ends the tests' Wine server.
export WINEPREFIX="$build/wineprefix-zip-check" WINEDEBUG=-all LANG=de_DE.UTF-8 LC_ALL=
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
zip="$build/planomat-$version-windows-x64.zip"
packed=$(cpack --preset windows 2>&1) || { echo "$packed" >&2; exit 1; }

scratch=$(mktemp -d)
server=""
cleanup() {
  if [[ -n "$server" ]]; then kill -KILL "$server" 2>/dev/null || true; fi
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
check() {  # check <description> <command...>
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}

# ---- the archive itself ----
check "cpack built $(basename "$zip")" test -f "$zip"
expected=$( (printf '%s\n' planomat.exe README.md tasks.json scripts/
             git ls-files examples/scripts | sed 's|^examples/||') | sort)
check "the files lie at the archive's root" diff <(unzip -Z1 "$zip" | sort) <(echo "$expected")
crlfOnly() { [[ $(unzip -p "$zip" "$1" | grep -c $'[^\r]$\|^$') -eq 0 ]]; }
for text in README.md tasks.json $(git ls-files examples/scripts | sed 's|^examples/||'); do
  check "$text has Windows line ends" crlfOnly "$text"
done
check "tasks.json ships without a password" \
  grep -q $'^  "password": "",\r$' <(unzip -p "$zip" tasks.json)

# ---- unpacked as the README says, into a folder of its own ----
folder="$scratch/Planomat"
mkdir -p "$folder" "$scratch/bin"
unzip -q "$zip" -d "$folder"
cp "$build/standin/pwsh.exe" "$scratch/bin/"   # no PowerShell here: the stand-in on the PATH
path="Z:${scratch//\//\\}\\bin"
code=0
(cd "$folder" && exec env WINEPATH="$path" "$wine" planomat.exe 2>"$scratch/log.txt") || code=$?
check "without a password it refuses to start, with status 1" test "$code" = 1
check "and says why" grep -q 'Bitte Username/Password in tasks.json setzen (Basic Auth).' \
  "$scratch/log.txt"

# Below the system's range of client ports (32768 and up), which the connections of tests
# running beside this one may hold without listening on them.
while :; do
  port=$(shuf -i 20000-32000 -n 1)
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done
# Set the password, as the README asks, and add our tasks behind the examples.
sed -i -e 's/^  "password": "",/  "password": "geheim",/' \
       -e "s/127\.0\.0\.1:8080/127.0.0.1:$port/" \
       -e 's/^  "tasks": \[/  "history_dir": "verlauf",\r\n  "tasks": [\r\n    {"name": "oem", "path": "oem.ps1"},\r\n    {"name": "utf8", "path": "utf8.ps1"},/' \
  "$folder/tasks.json"
printf "Write-Output 'Sicherung f\x81r M\x81ller'\r\nStart-Sleep -Seconds 3\r\n" >"$folder/scripts/oem.ps1"
printf "Write-Output 'Sicherung f\xc3\xbcr M\xc3\xbcller'\r\nStart-Sleep -Seconds 3\r\n" \
  >"$folder/scripts/utf8.ps1"

(cd "$folder" && exec env WINEPATH="$path" "$wine" planomat.exe 2>"$scratch/log.txt") &
server=$!
url="http://127.0.0.1:$port"
for _ in $(seq 1 150); do
  curl -s -o /dev/null "$url/" && break
  sleep 0.2
done
check "with a password it serves" grep -q "Weboberfläche: $url  (Basic Auth aktiv)" "$scratch/log.txt"
check "it finds the stand-in interpreter" bash -c "! grep -q 'Kein PowerShell' '$scratch/log.txt'"

token=$(curl -s -u admin:geheim "$url/" | sed -n 's/.*CSRF = "\([^"]*\)".*/\1/p' | head -1)
run() { curl -s -u admin:geheim --data-urlencode "name=$1" --data-urlencode "csrf_token=$token" "$url/api/run"; }
lastOutput() {
  curl -s -u admin:geheim -G --data-urlencode "name=$1" -X POST "$url/api/logs" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["history"][0]["output"], end="")'
}
check "the example task Hallo ends well" test "$(run Hallo)" = OK
check "and greets" test "$(lastOutput Hallo)" = 'Hallo von Planomat!'
check "the failing example fails as its name says" \
  test "$(run 'Fehlschlag (gewollt)')" = "Run failed: exit status 3"
check "the backup example's exit code 1 counts as success" test "$(run Sicherung)" = OK
check "and its script gets the arguments and the variable as written" \
  test "$(lastOutput Sicherung)" = $'-Ziel\nD:\\Sicherung Montag\nvoll'

# The shell's $(...) drops the line end that Write-Output adds.
expectedText=$'Sicherung f\xc3\xbcr M\xc3\xbcller'
for task in oem utf8; do
  run "$task" >"$scratch/run-$task.txt" &
  runner=$!
  live=""
  for _ in $(seq 1 100); do
    live=$(curl -s -u admin:geheim "$url/api/output?name=$task")
    [[ -n $live ]] && break
    sleep 0.1
  done
  check "$task: /api/output shows the umlauts" test "$live" = "$expectedText"
  wait "$runner"
  check "$task: the run ends well" test "$(cat "$scratch/run-$task.txt")" = OK
  check "$task: the history shows the umlauts" test "$(lastOutput "$task")" = "$expectedText"
  check "$task: so does its history file" \
    test "$(python3 -c 'import json, sys; print(json.loads(open(sys.argv[1]).readline())["output"], end="")' \
      "$folder/verlauf/$task.jsonl")" = "$expectedText"
done

kill -INT "$server"
code=0
wait "$server" || code=$?
server=""
check "SIGINT ends it with status 0" test "$code" = 0

if [[ $failures -ne 0 ]]; then
  echo "--- log"; cat "$scratch/log.txt"
  exit 1
fi
