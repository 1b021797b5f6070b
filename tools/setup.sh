#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, or only the
# packages given as arguments. Safe to run again.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format git
  # ThreadSanitizer's runtime for g++ 12 (-fsanitize=thread)
  libtsan2
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # engine libraries
  libspdlog-dev libfmt-dev nlohmann-json3-dev
  liblua5.1-0-dev zlib1g-dev libzstd-dev libsodium-dev
  libcurl4-openssl-dev libsecret-1-dev libglib2.0-dev uuid-dev
  libbrotli-dev
  libsimdjson-dev
  # the desktop program: window, web view, tray menu
  # its icons from one SVG, its Windows resources, and the checks of what it installs
  librsvg2-bin icnsutils icoutils binutils-mingw-w64-x86-64 desktop-file-utils appstream
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  # the self-update's zip packages
  libarchive-dev
  # fake network for tests
  libcpp-httplib-dev libssl-dev
  # independent peers and services used by the tests
  lua5.1 zstd minisign dbus dbus-x11 gnome-keyring libglib2.0-bin
  # the program under a virtual display, a real tray panel, screenshots
  xvfb xauth xdotool xfce4-panel imagemagick x11-utils chromium
  # the engine cross-built for Windows (tools/windows_deps.sh builds its
  # libraries from Debian's sources) and its tests under Wine
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev autoconf automake libtool make
  debian-archive-keyring wine64
)
# the page's build and tests (ui/): only where the machine has no Node.js or npm of its own
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then packages+=(nodejs npm); fi

if (($# > 0)); then packages=("$@"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup: all ${#packages[@]} packages are already installed"
else
  echo "setup: installing the missing packages: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
