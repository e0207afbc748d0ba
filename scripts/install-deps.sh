#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, where they are missing.
# Usage: scripts/install-deps.sh [build|test|bench]
#   build: what the default preset needs (it builds the tests too, so GoogleTest is part of it);
#   test adds what the test suites need; bench adds the HTTP benchmark's comparison tools.
set -euo pipefail

want=(cmake ninja-build g++ libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
      libgtest-dev libgcrypt20-dev libssl-dev zlib1g-dev libcurl4-openssl-dev)
case "${1:-build}" in
  build) ;;
  test)
    want+=(clang-format curl ccache chromium nodejs npm)
    # The HTTPS tests: openssl s_client against the program; nginx as the README's TLS front
    # before the Windows build, and ss to see where that build listens.
    want+=(openssl nginx iproute2)
    # The notification tests' web hook receiver on loopback.
    want+=(python3)
    # The clang build with its lock checks and the libFuzzer targets.
    want+=(clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev)
    # The Windows cross build and its tests under Wine.
    want+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine64 libgcrypt-mingw-w64-dev
           libgpg-error-mingw-w64-dev)
    # The Debian package: its dependency list, and its check.
    want+=(dpkg-dev lintian)
    ;;
  bench) want+=(wrk nginx curl openssl sslscan) ;;
  *) echo "usage: $0 [build|test|bench]" >&2; exit 64 ;;
esac

missing=()
for package in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
# Node.js may come from another packaging than Debian's; a working node and npm will do.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs/}"); missing=("${missing[@]/npm/}")
fi
read -r -a missing <<<"${missing[*]}"
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
