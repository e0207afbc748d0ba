#!/usr/bin/env bash
# Runs the Windows tests under Wine (ctest --preset windows) against one persistent Wine server
# for their prefix, build-windows/wineprefix. Wine's server otherwise ends when its last program
# has ended (at once with Debian's wrapper, which starts it with -p0), and a test program that
# starts in that moment meets a closing server and fails at once ("wine client error:0: recvmsg:
# Connection reset by peer").
# Usage: scripts/wine-tests.sh [ctest argument...]   (after cmake --build --preset windows)
set -euo pipefail
cd "$(dirname "$0")/.."

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX="$PWD/build-windows/wineprefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"

# A server still running for the prefix (lingering after an earlier program, or left by a run
# that was cut off) does not take -p; it is ended first. The server gets none of our output
# streams, which it would hold open for as long as it runs.
if ! "$wineserver" -p </dev/null >/dev/null 2>&1; then
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w
  "$wineserver" -p </dev/null >/dev/null 2>&1
fi
# Ended after the run, failed or not, and waited for, so that the next Wine program in the
# prefix (scripts/wine-check.sh) starts a server of its own instead of meeting this one closing.
trap '"$wineserver" -k 2>/dev/null || true; "$wineserver" -w || true' EXIT

# A new prefix is set up here rather than by whichever test starts first.
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  "$wine" wineboot --init >/dev/null 2>&1
fi
# Without a display Wine makes no window, not even the hidden one whose WM_TIMECHANGE tells the
# program of a set clock; its null graphics driver makes them without one.
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
# With a graphics driver, a program that crashes would wait for a click on Wine's crash dialog;
# without the dialog its debugger prints the backtrace and the program ends.
"$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
ctest --preset windows "$@"
