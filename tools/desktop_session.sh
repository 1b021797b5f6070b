#!/usr/bin/env bash
# Runs a command in a desktop session of its own: a private X display (Xvfb),
# a private D-Bus session bus and a fresh HOME with its XDG folders inside a
# temporary folder, removed afterwards. Nothing of the caller's desktop, bus
# or home is reachable from the command.
#   tools/desktop_session.sh [--no-bus] [--buses N] COMMAND [ARG...]
# --no-bus: no session bus at all (DBUS_SESSION_BUS_ADDRESS unset, nothing at
#   the runtime folder's "bus"), as on a desktop that starts none.
# --buses N: N more private buses, their addresses in TALLOWMARCH_BUS_1 ...
#   TALLOWMARCH_BUS_N, e.g. for two logins of one user on one HOME.
# No tray host runs in the session: a test starts its own watcher if it needs
# one.
# TALLOWMARCH_SCREEN sets the screen (default 1280x800x24).
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

session_bus=yes
buses=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --no-bus) session_bus=no; shift ;;
    --buses) buses=$2; shift 2 ;;
    *) break ;;
  esac
done
[[ $# -gt 0 ]] || { echo "usage: $0 [--no-bus] [--buses N] COMMAND [ARG...]" >&2; exit 2; }

root=$(mktemp -d "${TMPDIR:-/tmp}/tallowmarch-desktop.XXXXXX")
xvfb=""
bus_pids=()
cleanup() {
  # Only servers this shell has not seen end: the number of one that has is
  # free again, and may be another session's process by now.
  local running pid
  running=" $(jobs -rp | tr '\n' ' ') "
  for pid in "${bus_pids[@]}" $xvfb; do
    if [[ $running == *" $pid "* ]]; then kill "$pid" 2>/dev/null || true; fi
  done
  wait 2>/dev/null || true
  # A web view's helper processes outlive their program by a moment and may
  # still be writing their caches into the HOME here.
  for _ in $(seq 1 50); do
    rm -rf "$root" 2>/dev/null && return
    sleep 0.1
  done
  rm -rf "$root"
}
trap cleanup EXIT

# -displayfd picks a free display number itself and writes it once the
# server is ready, so parallel sessions never race for one. -noreset: by
# default the server resets whenever its last client leaves, and a client
# that connects while the server takes that leave (a program started just as
# the one before it ends, on a loaded machine within the same moment) is
# accepted and then dropped with the others, so that its XOpenDisplay fails:
# "cannot open the display".
Xvfb -displayfd 3 -noreset -screen 0 "${TALLOWMARCH_SCREEN:-1280x800x24}" -nolisten tcp \
  3>"$root/display" >"$root/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 1 200); do
  [[ -s $root/display ]] && break
  if ! kill -0 "$xvfb" 2>/dev/null; then cat "$root/xvfb.log" >&2; exit 1; fi
  sleep 0.05
done
[[ -s $root/display ]] || { echo "desktop_session: Xvfb did not start" >&2; exit 1; }

mkdir -p "$root/run"
chmod 700 "$root/run"
display=$(tr -d '\n' <"$root/display")
export DISPLAY=":$display"
scratch_home "$root/home"
export "${scratch_env[@]}" XDG_RUNTIME_DIR="$root/run"
unset WAYLAND_DISPLAY
unset DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER
export GDK_BACKEND=x11 NO_AT_BRIDGE=1

# The buses are this shell's children (no --fork), so that the clean-up
# signals its own processes only.
for n in $(seq 1 "$buses"); do
  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$root/bus-$n.address" &
  bus_pids+=("$!")
  for _ in $(seq 1 200); do
    [[ -s $root/bus-$n.address ]] && break
    kill -0 "$!" 2>/dev/null || { echo "desktop_session: dbus-daemon did not start" >&2; exit 1; }
    sleep 0.05
  done
  [[ -s $root/bus-$n.address ]] || { echo "desktop_session: dbus-daemon did not start" >&2; exit 1; }
  export "TALLOWMARCH_BUS_$n=$(tr -d '\n' <"$root/bus-$n.address")"
done

set +e
if [[ $session_bus == yes ]]; then
  dbus-run-session -- "$@"
else
  "$@"
fi
status=$?
set -e
exit $status
