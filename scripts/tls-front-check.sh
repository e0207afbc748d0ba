#!/usr/bin/env bash
# Follows the README's recipe for a TLS front on a Windows host ("HTTPS unter Windows"): takes
# its nginx configuration out of README.md as printed, changes only its ports and where nginx
# keeps its files, and runs Debian's nginx with it on loopback before planomat.exe under Wine,
# which listens on 127.0.0.1 only. Then, with curl and a test authority made here: the page,
# a run and /api/logs answer over HTTPS with Basic Auth, the recipe's HSTS header is on the
# answers, and the service itself listens on 127.0.0.1 and nowhere else.
# Usage: scripts/tls-front-check.sh [build-folder]   (default build-windows, after its build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build-windows}")
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
nginx=$(command -v nginx || echo /usr/sbin/nginx)
# A prefix of the check's own, so that it neither meets nor ends another check's Wine server.
export WINEPREFIX="$build/wineprefix-tls-front" WINEDEBUG=-all

scratch=$(mktemp -d)
server=""
front=""
# Each step may fail (a process ended already) without skipping the rest under set -e.
cleanup() {
  if [[ -n "$server" ]]; then kill -KILL "$server" 2>/dev/null || true; fi
  if [[ -n "$front" ]]; then
    kill -TERM "$front" 2>/dev/null || true  # nginx's master; its workers end with it
    wait "$front" 2>/dev/null || true
  fi
  "$wineserver" -k 2>/dev/null || true  # this prefix's server only: WINEPREFIX is ours
  "$wineserver" -w 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
check() {  # check <description> <command...>
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}
fatal() { echo "FAIL $1"; exit 1; }

# Below the system's range of client ports (32768 and up), which the connections of tests
# running beside this one may hold without listening on them.
freePort() {
  local port
  while :; do
    port=$(shuf -i 20000-32000 -n 1)
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
  done
  echo "$port"
}

# ---- the recipe, as the README prints it ----
recipe=$(awk '/^#+ / {section = ($0 == "### HTTPS unter Windows")}
              section && /^```nginx$/ {inside = 1; next}
              inside && /^```$/ {exit}
              inside' README.md)
[[ -n $recipe ]] || fatal "README.md has an nginx block under \"HTTPS unter Windows\""

port=$(freePort)
tlsPort=$(freePort)
mkdir -p "$scratch/nginx/conf" "$scratch/nginx/temp"
# The changes, each of which must apply to exactly one line, so that the check never silently
# tests a configuration other than the printed one: the front listens on loopback and a free
# port instead of 443, the service's port is ours, and nginx keeps its log and temporary files
# in the scratch folder (nginx for Windows keeps them beside itself; Debian's in system folders).
# The certificate and key stay relative to the configuration's folder, as in C:\nginx\conf.
temp="$scratch/nginx/temp"
adapt() {  # adapt <pattern> <replacement>: on the one line that matches the whole pattern
  local matches
  matches=$(grep -cxF -- "$1" <<<"$recipe" || true)
  [[ $matches == 1 ]] || fatal "the recipe has the line \"$1\" once (found $matches times)"
  recipe=$(awk -v line="$1" -v by="$2" '$0 == line {print by; next} {print}' <<<"$recipe")
}
adapt "    listen 443 ssl;" "    listen 127.0.0.1:$tlsPort ssl;"
adapt "      proxy_pass http://127.0.0.1:8080;" "      proxy_pass http://127.0.0.1:$port;"
adapt "http {" "http {
  access_log $scratch/nginx/access.log;
  client_body_temp_path $temp/body; proxy_temp_path $temp/proxy; fastcgi_temp_path $temp/fastcgi;
  uwsgi_temp_path $temp/uwsgi; scgi_temp_path $temp/scgi;"
echo "$recipe" >"$scratch/nginx/conf/nginx.conf"

# ---- a test authority and the pair it signed, under the names the recipe uses ----
(
  cd "$scratch"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Planomat Test-CA" -keyout ca.key -out ca.pem
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
    -keyout nginx/conf/planomat.key -out server.csr
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 2 \
    -extfile <(printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n') \
    -out nginx/conf/planomat.pem
  chmod 0600 nginx/conf/planomat.key
) >/dev/null 2>&1 || fatal "openssl made the test authority and the server's pair"

# ---- the service under Wine, on loopback only, as the recipe asks ----
mkdir -p "$WINEPREFIX" "$scratch/work/Skripte" "$scratch/bin"
# Wine's server otherwise ends with the last program of the prefix (at once with Debian's
# wrapper); one left running by a check that was cut off does not take -p and is ended first.
# It gets none of our output streams, which it would hold open for as long as it runs.
if ! "$wineserver" -p </dev/null >/dev/null 2>&1; then
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w
  "$wineserver" -p </dev/null >/dev/null 2>&1
fi
[[ -f $WINEPREFIX/system.reg ]] || "$wine" wineboot --init >/dev/null 2>&1
cp "$build/standin/pwsh.exe" "$scratch/bin/"
printf "Write-Output 'Grüße über TLS'\n" >"$scratch/work/Skripte/hallo.ps1"
cat >"$scratch/work/tasks.json" <<EOF
{
  "listen": "127.0.0.1:$port",
  "username": "admin",
  "password": "geheim",
  "scripts_dir": "Skripte",
  "tasks": [{"name": "Hallo", "path": "hallo.ps1"}]
}
EOF
(cd "$scratch/work" && exec env WINEPATH="Z:${scratch//\//\\}\\bin" "$wine" "$build/planomat.exe" \
  2>"$scratch/log.txt") &
server=$!

# ---- the front ----
"$nginx" -p "$scratch/nginx/" -c conf/nginx.conf \
  -g "daemon off; pid $scratch/nginx/nginx.pid; error_log $scratch/nginx/error.log;" \
  </dev/null >/dev/null 2>"$scratch/nginx/stderr.txt" &
front=$!

url="https://127.0.0.1:$tlsPort"
tls() { curl -s --cacert "$scratch/ca.pem" "$@"; }
# The service first (Wine starts in a few seconds), then the front before it.
for _ in $(seq 1 150); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.2
done
for _ in $(seq 1 50); do
  tls -o /dev/null "$url/" && break
  kill -0 "$front" 2>/dev/null || break
  sleep 0.1
done

status() { tls -o /dev/null -w '%{http_code}' "$@"; }
header() {  # header <name> <curl argument...>: the value of the answer's header, without CR
  tls -o /dev/null -D - "${@:2}" | tr -d '\r' | sed -n "s/^$1: //Ip" | head -1
}
check "the service starts on loopback" \
  grep -q "Weboberfläche: http://127.0.0.1:$port  (Basic Auth aktiv)" "$scratch/log.txt"
check "the page over HTTPS asks for the login" test "$(status "$url/")" = 401
check "and names Basic Auth" \
  bash -c "[[ '$(header WWW-Authenticate "$url/")' == Basic* ]]"
check "the page over HTTPS answers with it" test "$(status -u admin:geheim "$url/")" = 200
check "and shows the task" grep -q '>Hallo<' <(tls -u admin:geheim "$url/")

token=$(tls -u admin:geheim "$url/" | sed -n 's/.*CSRF = "\([^"]*\)".*/\1/p' | head -1) || true
check "a run with the page token succeeds through the front" test "$(tls -u admin:geheim \
  --data-urlencode name=Hallo --data-urlencode "csrf_token=$token" "$url/api/run")" = OK
check "/api/logs over HTTPS shows its output" grep -q '"output":"Grüße über TLS' \
  <(tls -u admin:geheim -X POST "$url/api/logs?name=Hallo")

# The recipe's HSTS value on every answer, the refusal included, when it says "always".
hsts=$(sed -n 's/^ *add_header Strict-Transport-Security "\([^"]*\)".*/\1/p' <<<"$recipe")
if [[ -n $hsts ]]; then
  check "HSTS ($hsts) on the page" \
    test "$(header Strict-Transport-Security -u admin:geheim "$url/")" = "$hsts"
  check "and on /api/logs" test "$(header Strict-Transport-Security -u admin:geheim \
    -X POST "$url/api/logs?name=Hallo")" = "$hsts"
  if grep -q 'add_header Strict-Transport-Security .* always;' <<<"$recipe"; then
    check "and on the refusal without login" \
      test "$(header Strict-Transport-Security "$url/")" = "$hsts"
  fi
fi

# The service's own port: bound to 127.0.0.1 alone, not to every address (nor to ::1).
check "the service listens on 127.0.0.1:$port and nowhere else" \
  test "$(ss -Hltn "sport = :$port" | awk '{print $4}')" = "127.0.0.1:$port"
refused() { ! (exec 3<>"/dev/tcp/$1/$port") 2>/dev/null; }
check "another loopback address (127.0.0.2) does not reach it" refused 127.0.0.2
check "nor does ::1" refused ::1

kill -INT "$server"
code=0
wait "$server" || code=$?
server=""
check "SIGINT ends the service with status 0" test "$code" = 0

if [[ $failures -ne 0 ]]; then
  echo "--- log"; cat "$scratch/log.txt"
  echo "--- nginx"; tail -q -n 20 "$scratch/nginx/stderr.txt" "$scratch/nginx/error.log" 2>/dev/null || true
  exit 1
fi
