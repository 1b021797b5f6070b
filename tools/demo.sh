#!/usr/bin/env bash
# Tries the whole flow without the live service: the fake network on loopback,
# a scratch HOME holding a sample game install, and the desktop program
# pointed at the fake network. Builds nothing: tools/run.sh builds what it
# starts, in build-release/.
#   tools/demo.sh [--build DIR] [--program PATH] [--headless] [-- PROGRAM-ARGS...]
# --build      the build folder (default build-release/; build/ is the tests')
# --program    the program to start (default BUILD/app/tallowmarch)
# --headless   run the program inside tools/desktop_session.sh (a private
#              display and bus) in place of the caller's desktop
# Everything made here is removed on exit.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"
build="build-release"
program=""
headless=false
usage() {
  echo "usage: $0 [--build DIR] [--program PATH] [--headless] [-- PROGRAM-ARGS...]" >&2
  exit 2
}
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) [[ $# -ge 2 ]] || usage; build=$2; shift 2 ;;
    --program) [[ $# -ge 2 ]] || usage; program=$2; shift 2 ;;
    --headless) headless=true; shift ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
program=${program:-$build/app/tallowmarch}
fakenet=$build/tools/fakenet/fakenet
for tool in "$fakenet" "$program"; do
  [[ -x $tool ]] || {
    echo "demo: $tool is missing; tools/run.sh builds it, or --build names another build" >&2
    exit 1
  }
done

root=$(mktemp -d "${TMPDIR:-/tmp}/tallowmarch-demo.XXXXXX")
net=""
app=""
cleanup() {
  if [[ -n $app ]]; then
    kill -TERM -- "-$app" 2>/dev/null || true
    for _ in $(seq 1 30); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$app" 2>/dev/null || true
    wait "$app" 2>/dev/null || true
  fi
  if [[ -n $net ]]; then kill "$net" 2>/dev/null || true; wait "$net" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$fakenet" >"$root/fakenet.out" 2>&1 &
net=$!
for _ in $(seq 1 100); do
  grep -q '^prices:' "$root/fakenet.out" && break
  kill -0 "$net" 2>/dev/null || { cat "$root/fakenet.out" >&2; exit 1; }
  sleep 0.05
done
site=$(sed -n 's/^site and ingest: *//p' "$root/fakenet.out")
prices=$(sed -n 's/^prices: *//p' "$root/fakenet.out")
[[ -n $site && -n $prices ]] || { echo "demo: the fake network printed no addresses" >&2; exit 1; }

home=$root/home
scratch_home "$home"
data=$home/.local/share/app.tallowmarch.Tallowmarch
mkdir -p "$home/.config" "$home/.cache" "$home/.local/state" "$data"
install=$("$here/sample_game/sample_game.sh" "$home")
cat >"$data/state.json" <<EOF
{
  "settings": {
    "share": true,
    "paths": [],
    "staging": false,
    "auto_update": false,
    "site_url": "$site",
    "ingest_url": "$site",
    "prices_url": "$prices"
  },
  "account": null,
  "uploads": {},
  "markets_etag": null,
  "markets": {},
  "last_download": null
}
EOF

cat <<EOF
Tallowmarch demo
  scratch HOME:   $home
  game install:   $install
  fake network:   $site (prices at $prices)

Sign in from the program's window. It shows a code (the first one is
ABCD-0001) and opens the fake network's page for it,
  ${site/127.0.0.1/localhost}/device?user_code=CODE
where Approve completes the sign-in. Without a browser, approve with
  curl -d user_code=CODE $site/device/approve
The sample scans are then uploaded; the old one is refused.
Quit the program, or press Ctrl-C here, to end the demo. (A Tallowmarch
that already runs on this desktop would take this start over: quit it first,
or use --headless.)

EOF

# The scratch HOME is the only place the program may look: no Wine prefix or
# Windows folders of the caller's.
run=(env -u WINEPREFIX -u 'ProgramFiles(x86)' -u ProgramFiles -u ProgramW6432
  "${scratch_env[@]}" "$program" "$@")
if $headless; then run=("$here/desktop_session.sh" "${run[@]}"); fi
# In a process group of its own, so that the clean-up ends it with all it
# started, and a signal to this script reaches the clean-up at once.
setsid "${run[@]}" &
app=$!
status=0
wait "$app" || status=$?
app=""
exit $status
