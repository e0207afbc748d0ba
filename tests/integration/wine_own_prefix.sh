#!/bin/sh
# Runs a Windows test program under Wine in a Wine prefix of its own, then ends whatever still
# runs in that prefix. A program killed while it creates a process can leave the half-made
# process behind under Wine (Windows creates a process in one step, Wine does not), unknown to
# the Wine server and never ending; it would hold the test's output open and stay for good. Its
# own prefix keeps the clean-up away from the tests that run beside it.
# Usage: wine_own_prefix.sh PREFIX RUNNER PROGRAM [ARGUMENT...]
#   RUNNER: what runs a program under Wine (wine64 itself, or scripts/wine-run.sh)
prefix=$1
runner=$2
shift 2
wine=/usr/lib/wine
inprefix() { WINEPREFIX="$prefix" WINEDEBUG=-all "$@"; }
# One persistent server for the prefix until the end, as for the other tests
# (scripts/wine-tests.sh): otherwise the server ends with a failed start, and the runner's second
# start may meet it closing. (One left by a run that was cut off is persistent already.) It gets
# none of the test's output streams, which it would hold open for as long as it runs.
mkdir -p "$prefix"
inprefix "$wine/wineserver" -p </dev/null >/dev/null 2>&1
# A new prefix is set up whole first: ended half-way, it would be set up again on every start.
if [ ! -f "$prefix/system.reg" ]; then
  inprefix "$wine/wine64" wineboot --init >/dev/null 2>&1
fi
# Windows without a display, for the hidden window that hears of a set clock.
inprefix "$wine/wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
# A crash prints its backtrace and ends, instead of waiting on the crash dialog.
inprefix "$wine/wine64" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
inprefix "$runner" "$@"
status=$?
inprefix "$wine/wineserver" -k 2>/dev/null
inprefix "$wine/wineserver" -w 2>/dev/null
# What the server did not know of: every process still started for this prefix.
for process in /proc/[0-9]*; do
  if grep -qzxF "WINEPREFIX=$prefix" "$process/environ" 2>/dev/null; then
    kill -KILL "${process#/proc/}" 2>/dev/null
  fi
done
exit $status
