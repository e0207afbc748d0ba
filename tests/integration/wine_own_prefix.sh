#!/bin/sh
# Runs a Windows test program under Wine in a Wine prefix of its own, then ends whatever still
# runs in that prefix. A program killed while it creates a process can leave the half-made
# process behind under Wine (Windows creates a process in one step, Wine does not), unknown to
# the Wine server and never ending, and every Wine process keeps the test's standard error open,
# so the test would not end. Its own prefix keeps the clean-up away from the tests beside it.
# Usage: wine_own_prefix.sh PREFIX WINE PROGRAM [ARGUMENT...]
prefix=$1
wine=$2
shift 2
wineserver="$(dirname "$wine")/wineserver"
inprefix() { WINEPREFIX="$prefix" WINEDEBUG=-all "$@"; }
# A new prefix is set up whole first: ended half-way, it would be set up again on every start.
if [ ! -f "$prefix/system.reg" ]; then
  inprefix "$wine" wineboot --init >/dev/null 2>&1
  inprefix "$wineserver" -w
fi
inprefix "$wine" "$@"
status=$?
inprefix "$wineserver" -k 2>/dev/null
inprefix "$wineserver" -w 2>/dev/null
# What the server did not know of: every process still started for this prefix.
for process in /proc/[0-9]*; do
  if grep -qzxF "WINEPREFIX=$prefix" "$process/environ" 2>/dev/null; then
    kill -KILL "${process#/proc/}" 2>/dev/null
  fi
done
exit $status
