#!/usr/bin/env bash
# Prepares a folder as the demo runs in it: the example configuration, with a password of the
# folder's own (the example ships without one), and a fresh copy of the example scripts. A
# tasks.json already there is kept, with whatever the page changed in it.
# Usage: scripts/demo-config.sh <folder>
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
folder=$1

mkdir -p "$folder"
if [[ ! -f $folder/tasks.json ]]; then
  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077 && sed "s/^  \"password\": \"\",$/  \"password\": \"$password\",/" \
    "$source/examples/tasks.json" >"$folder/tasks.json")
fi
rm -rf "$folder/scripts" && cp -r "$source/examples/scripts" "$folder/scripts"
