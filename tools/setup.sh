#!/usr/bin/env bash
# Installs the Debian packages of the groups named, of all three groups when
# none is named, or the packages given by name. Safe to run again.
#   tools/setup.sh [--group GROUP]...
#   tools/setup.sh PACKAGE...
#   tools/setup.sh --list GROUP       prints the group's packages, one a line
# The groups, by purpose:
#   run      building and running the program, and what the README's other
#            commands for it need: its icons for `cmake --install`, the fake
#            network of tools/demo.sh (tools/run.sh installs this group only)
#   test     the formatting check and the tests (tools/test.sh installs all
#            three groups)
#   windows  the engine cross-built for Windows, with its libraries built from
#            Debian's sources (tools/windows_deps.sh), and its tests under Wine
set -euo pipefail

# A package another change needs goes into the one group whose purpose needs
# it: a library the program links belongs to run, a program the tests start to
# test.
run=(
  # compiler and build tools
  build-essential cmake ninja-build pkg-config
  # the engine's libraries
  libspdlog-dev libfmt-dev nlohmann-json3-dev
  liblua5.1-0-dev zlib1g-dev libzstd-dev libsodium-dev
  libcurl4-openssl-dev libsecret-1-dev libglib2.0-dev uuid-dev
  libbrotli-dev
  libsimdjson-dev
  # the desktop program: window, web view, tray menu; the self-update's zip packages
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libarchive-dev
  # the program's icons, rendered from one SVG
  librsvg2-bin icnsutils icoutils
  # the fake network of tools/demo.sh
  libcpp-httplib-dev libssl-dev
)
# the page's build (ui/): only where the machine has no Node.js or npm of its own
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then run+=(nodejs npm); fi

test=(
  # the formatting check
  git clang-format shellcheck
  # the compiler cache the clones' builds share (cmake/compiler_cache.cmake)
  ccache
  # test and benchmark frameworks; ThreadSanitizer's runtime for g++ 12
  libgtest-dev libgmock-dev libbenchmark-dev libtsan2
  # the checks of what the program installs, and of its Windows resources
  desktop-file-utils appstream binutils-mingw-w64-x86-64
  # independent peers and services used by the tests; python3 and minisign
  # are also what tools/release.sh runs
  lua5.1 zstd minisign python3 dbus dbus-x11 gnome-keyring libglib2.0-bin
  # the program under a virtual display, a real tray panel, screenshots; the
  # page in Chromium
  xvfb xauth xdotool xfce4-panel imagemagick x11-utils chromium
  # the page's browser tests in WebKitGTK: WebKitWebDriver drives its MiniBrowser
  webkit2gtk-driver
)

windows=(
  # the cross-compiler, and what the libraries' own builds run; the group
  # holds all that the Windows build needs, the run group's build tools too
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev autoconf automake libtool make
  cmake ninja-build nlohmann-json3-dev
  # the tests as Windows programs
  wine64
)

usage() {
  sed -n '4,6p' "$0" | sed 's/^# *//' >&2
  exit 2
}

group_packages() { # name -> the group's packages, one a line
  case $1 in
    run) printf '%s\n' "${run[@]}" ;;
    test) printf '%s\n' "${test[@]}" ;;
    windows) printf '%s\n' "${windows[@]}" ;;
    *)
      echo "setup: no group $1 (the groups: run, test, windows)" >&2
      exit 2
      ;;
  esac
}

packages=()
groups=()
if (($# == 0)); then
  groups=(run test windows)
elif [[ $1 == --list ]]; then
  (($# == 2)) || usage
  group_packages "$2"
  exit 0
elif [[ $1 == --group ]]; then
  while (($# > 0)); do
    [[ $1 == --group && $# -ge 2 ]] || usage
    groups+=("$2")
    shift 2
  done
else
  packages=("$@")
fi
for g in "${groups[@]}"; do
  group_packages "$g" >/dev/null
  mapfile -t -O "${#packages[@]}" packages < <(group_packages "$g")
done
# Groups may share packages.
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')
what=${groups[*]:+ (${groups[*]})}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup: all ${#packages[@]} packages$what are installed"
else
  echo "setup: installing the missing packages$what: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
