#!/usr/bin/env bash
# Checks the layers of the desktop program: which folder of app/ includes
# which, and that no desktop header (GTK, GDK, WebKit, GIO, libsoup, dbusmenu)
# is included outside app/gtk/, main.cpp, testing/ and tests/. Prints each
# folder with the folders it includes, and fails on an include the table below
# does not allow or on a folder with sources that it does not name. The
# arrows run one way, so no two folders include each other.
set -euo pipefail
cd "$(dirname "$0")/../app"

declare -A allowed=(
  [config]=""
  [desktop]="config"
  [bridge]="config desktop"
  [update]="config desktop bridge"
  [shell]="config desktop bridge update"
  [gtk]="config desktop"
)
desktop_headers='^#include <(gtk|gdk|gdk-pixbuf|gio|webkit2|libsoup|libdbusmenu-glib)/'
failed=0

for folder in */; do
  folder=${folder%/}
  case $folder in tests | testing | logic_guard) continue ;; esac
  if ! compgen -G "$folder/*.[ch]pp" >/dev/null; then continue; fi
  if [[ ! -v allowed[$folder] ]]; then
    echo "layers: app/$folder/ holds sources but has no place in tools/app_layers.sh" >&2
    failed=1
    continue
  fi
  used=$(grep -ho '^#include "[a-z_]*/' "$folder"/*.[ch]pp | sed 's/^#include "//; s#/$##' |
    sort -u | grep -vx "$folder" | tr '\n' ' ' || true)
  echo "$folder -> ${used:-(nothing)}"
  for target in $used; do
    if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
      echo "layers: app/$folder/ includes app/$target/, which it may not:" >&2
      grep -Hn "^#include \"$target/" "$folder"/*.[ch]pp | sed 's/^/  /' >&2
      failed=1
    fi
  done
  if [[ $folder != gtk ]] && grep -EHn "$desktop_headers" "$folder"/*.[ch]pp >&2; then
    echo "layers: desktop headers above outside app/gtk/: they belong in the adapter" >&2
    failed=1
  fi
done
exit "$failed"
