#!/usr/bin/env bash
# Runs a command in a desktop session of its own: a private X display (Xvfb),
# a private D-Bus session bus and a fresh HOME with its XDG folders inside a
# temporary folder, removed afterwards. Nothing of the caller's desktop, bus
# or home is reachable from the command.
#   tools/desktop_session.sh COMMAND [ARG...]
# TALLOWMARCH_SCREEN sets the screen (default 1280x800x24).
set -euo pipefail

root=$(mktemp -d "${TMPDIR:-/tmp}/tallowmarch-desktop.XXXXXX")
xvfb=""
cleanup() {
  if [[ -n $xvfb ]]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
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
# server is ready, so parallel sessions never race for one.
Xvfb -displayfd 3 -screen 0 "${TALLOWMARCH_SCREEN:-1280x800x24}" -nolisten tcp \
  3>"$root/display" >"$root/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 1 200); do
  [[ -s $root/display ]] && break
  if ! kill -0 "$xvfb" 2>/dev/null; then cat "$root/xvfb.log" >&2; exit 1; fi
  sleep 0.05
done
[[ -s $root/display ]] || { echo "desktop_session: Xvfb did not start" >&2; exit 1; }

mkdir -p "$root/home" "$root/run"
chmod 700 "$root/run"
display=$(tr -d '\n' <"$root/display")
export DISPLAY=":$display"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run"
# Their usual places inside the fresh HOME, but named: a library that does
# not find one looks up the user's real home (Mesa keeps its shader cache
# there), not $HOME.
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
unset WAYLAND_DISPLAY
unset DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER
export GDK_BACKEND=x11 NO_AT_BRIDGE=1

set +e
dbus-run-session -- "$@"
status=$?
set -e
exit $status
