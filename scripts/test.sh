#!/usr/bin/env bash
# Builds everything and runs every test suite: formatting, unit and integration tests, the
# release build and the Debian package from it, the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, the clang build with its
# lock checks and its tests, a short run of every fuzz target, the browser tests, and the Windows
# cross build with its tests and checks of the program and the service under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))

# Each stage's heading carries the seconds since the start, so a slow stage shows in the log.
started=$SECONDS
stage() { echo "== $1  [$(( SECONDS - started )) s]"; }

stage "formatting"
git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

stage "build and test"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

# The program, the stand-in and the benches without the tests: about a minute on two cores.
stage "release build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

stage "Debian package from the release build: contents, lintian, install and removal"
scripts/deb-check.sh build-release

stage "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

stage "threaded tests under ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

stage "clang 16 with libc++: the lock checks (-Wthread-safety) over the whole tree, then the tests"
# The clang test preset leaves out the rows that need a nanosecond wall clock: libc++'s
# system_clock counts microseconds.
cmake --preset clang >/dev/null
cmake --build --preset clang -j "$jobs"
ctest --preset clang -j "$jobs"

stage "fuzz targets (libFuzzer), 5 seconds each"
scripts/fuzz.sh 5

stage "browser tests"
tests/browser/run.sh

stage "Windows cross build, its tests and the program under Wine"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
scripts/wine-tests.sh -j "$jobs"
scripts/wine-check.sh build-windows
scripts/wine-service-check.sh build-windows
scripts/windows-zip-check.sh build-windows
scripts/tls-front-check.sh build-windows
cpack --preset windows >/dev/null
echo "Windows release archive: $(ls build-windows/planomat-*-windows-x64.zip)"
stage "done"
