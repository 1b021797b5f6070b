#!/usr/bin/env bash
# Runs a Windows program under wine64, for CTest's cross-compiling emulator:
#   WINEPREFIX=DIR tools/wine_run.sh PROGRAM [ARGS...]
# The prefix must be given: Wine would otherwise use (and make) ~/.wine in the
# real home. Wine's own messages are off unless WINEDEBUG says otherwise.
set -euo pipefail
if [[ -z ${WINEPREFIX:-} ]]; then
  echo "wine_run: WINEPREFIX is not set; give the tests a prefix of their own" >&2
  exit 2
fi
export WINEDEBUG=${WINEDEBUG:--all}
# A new prefix would otherwise write menu entries and file types for its
# programs into the desktop's folders of HOME.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-winemenubuilder.exe=d}
wine=/usr/lib/wine/wine64
[[ -x $wine ]] || wine=$(command -v wine64)
exec "$wine" "$@"
