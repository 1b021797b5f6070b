#!/usr/bin/env bash
# Runs a Windows program under wine64, for CTest's cross-compiling emulator:
#   WINEPREFIX=DIR tools/wine_run.sh PROGRAM [ARGS...]
# The prefix must be given: Wine would otherwise use (and make) ~/.wine in the
# real home. Wine's error messages stay on (they are what tells why a program
# did not start) but for two that every program using the network prints on a
# machine without ntlm_auth; WINEDEBUG given by the caller wins.
set -euo pipefail
if [[ -z ${WINEPREFIX:-} ]]; then
  echo "wine_run: WINEPREFIX is not set; give the tests a prefix of their own" >&2
  exit 2
fi
export WINEDEBUG=${WINEDEBUG:-fixme-all,err-ntlm,err-winediag}
# A new prefix would otherwise write menu entries and file types for its
# programs into the desktop's folders of HOME.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-winemenubuilder.exe=d}
wine=/usr/lib/wine/wine64
[[ -x $wine ]] || wine=$(command -v wine64)
# Debian's Wine has no preloader, so each process maps the shared user data
# at its fixed address 0x7ffe0000 only once it runs, and a kernel that places
# the heap at random within a gigabyte of the loader (at 0x7d000000) sometimes
# puts it there: about one start in 8000 then ends at once ("failed to map the
# shared user data"), a child as "Internal error" from CreateProcess. Without
# address randomisation the heap follows the loader. Wine's processes, the
# children of the program among them, inherit the setting.
exec setarch "$(uname -m)" -R "$wine" "$@"
