#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it: its contents and maintainer
# scripts, lintian, the unit under systemd-analyze where systemd is present, and an install,
# re-install, removal and purge with dpkg that leaves the machine as it found it. The dpkg part
# needs root (or sudo) and is skipped where the package is installed already.
# Usage: scripts/deb-check.sh [build-folder]   (default build-release, the shipped build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build-release}")
packed=$(cd "$build" && cpack -G DEB 2>&1) || { echo "$packed" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb="$build/planomat_${version}_amd64.deb"

failures=0
check() {  # check <description> <command...>
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}
contains() { grep -qxF -- "$2" <<<"$1"; }

check "cpack built $(basename "$deb")" test -f "$deb"
contents=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
for entry in "-rwxr-xr-x root/root ./usr/bin/planomat" \
             "-rw-r--r-- root/root ./usr/lib/systemd/system/planomat.service" \
             "-rw-r--r-- root/root ./usr/share/doc/planomat/copyright" \
             "-rw-r--r-- root/root ./usr/share/man/man8/planomat.8.gz" \
             "-rw-r--r-- root/root ./usr/share/doc/planomat/examples/tasks.json" \
             "-rw-r--r-- root/root ./usr/share/doc/planomat/examples/scripts/hello.ps1"; do
  check "the package holds ${entry##* }" contains "$contents" "$entry"
done
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '{print $1, $6}')
for script in postinst prerm postrm; do
  check "$script is an executable maintainer script" contains "$control" "-rwxr-xr-x ./$script"
done
check "the package depends on adduser" grep -q '^adduser,' <(dpkg-deb -f "$deb" Depends)
# lintian's note that it runs as root goes to standard error; its findings to the output.
check "lintian finds no errors" lintian --fail-on error "$deb" 2>/dev/null
check "lintian warns of nothing" test -z "$(lintian --fail-on none -q "$deb" 2>/dev/null | grep '^[EW]:')"
# The unit's sandbox, as systemd rates it (0 closed, 10 open): at most 2.0, "OK".
if command -v systemd-analyze >/dev/null; then
  unit=$(mktemp -d)
  dpkg-deb --fsys-tarfile "$deb" | tar -xf - -C "$unit" ./usr/lib/systemd/system/planomat.service
  exposure=$(systemd-analyze security --offline=true \
    "$unit/usr/lib/systemd/system/planomat.service" 2>&1 | sed -n 's/.*exposure level.*: //p')
  check "the unit's exposure is at most 2.0 ($exposure)" systemd-analyze security --offline=true \
    --threshold=20 "$unit/usr/lib/systemd/system/planomat.service" >/dev/null 2>&1
  rm -rf "$unit"
fi

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
if [[ -n "$sudo" ]] && ! sudo -n true 2>/dev/null; then
  echo "skip dpkg install and removal: needs root"
elif dpkg-query -W -f='${Status}' planomat 2>/dev/null | grep -q 'ok installed'; then
  echo "skip dpkg install and removal: planomat is installed on this machine already"
else
  folder=/var/lib/planomat
  hadUser=$(getent passwd planomat >/dev/null && echo yes || echo no)
  hadFolder=$([[ -e $folder ]] && echo yes || echo no)
  cleanup() {
    $sudo dpkg -P planomat >/dev/null 2>&1 || true
    [[ $hadUser == no ]] && getent passwd planomat >/dev/null && $sudo userdel planomat
    [[ $hadUser == no ]] && getent group planomat >/dev/null && $sudo groupdel planomat
    return 0
  }
  trap cleanup EXIT
  # Another program may hold the dpkg lock for a while (apt-get on a shared machine). What the
  # last successful call printed stays in dpkgOutput.
  dpkgOutput=""
  dpkgRun() {
    local output
    for _ in $(seq 1 60); do
      if output=$($sudo dpkg "$@" 2>&1); then dpkgOutput=$output; return 0; fi
      grep -q 'lock' <<<"$output" || { echo "$output" >&2; return 1; }
      sleep 1
    done
    return 1
  }
  as() { $sudo "$@"; }

  check "dpkg -i installs it" dpkgRun -i "$deb"
  if ! command -v pwsh >/dev/null && [[ ! -e /usr/bin/pwsh ]]; then
    check "the installation says that PowerShell is missing and how to install it" \
      grep -q 'Kein PowerShell gefunden.*PowerShell installieren: https://' <<<"$dpkgOutput"
  fi
  check "the system user planomat lives in $folder without a login shell" \
    test "$(getent passwd planomat | cut -d: -f6,7)" = "$folder:/usr/sbin/nologin"
  check "$folder is the user's, mode 0700" \
    test "$(as stat -c '%U:%G %a' $folder)" = "planomat:planomat 700"
  check "a starter tasks.json is the user's, mode 0600" \
    test "$(as stat -c '%U:%G %a' $folder/tasks.json)" = "planomat:planomat 600"
  refusal=$(as runuser -u planomat -- sh -c "cd $folder && exec /usr/bin/planomat" 2>&1 || true)
  check "the program refuses the starter until a password is set" \
    grep -q 'Bitte Username/Password in tasks.json setzen (Basic Auth).$' <<<"$refusal"
  if command -v systemd-analyze >/dev/null; then
    verified=$(as systemd-analyze verify /usr/lib/systemd/system/planomat.service 2>&1)
    check "systemd-analyze verify accepts the unit" test -z "$verified"
    [[ -n $verified ]] && echo "$verified"
  fi

  own='{"listen": "127.0.0.1:8080", "username": "admin", "password": "eigenes"}'
  as sh -c "printf '%s' '$own' >$folder/tasks.json"
  check "dpkg -i installs it over itself" dpkgRun -i "$deb"
  check "and keeps the existing tasks.json" test "$(as cat $folder/tasks.json)" = "$own"

  check "dpkg -r removes it" dpkgRun -r planomat
  check "the program and the unit are gone" \
    test ! -e /usr/bin/planomat -a ! -e /usr/lib/systemd/system/planomat.service
  check "tasks.json stays after a removal" as test -f $folder/tasks.json
  check "dpkg -P purges it" dpkgRun -P planomat
  if [[ $hadFolder == no ]]; then check "the purge deletes $folder" test ! -e $folder; fi
fi

[[ $failures -eq 0 ]]
