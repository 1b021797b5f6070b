#!/usr/bin/env bash
# Builds the Windows libraries (tools/windows_deps.sh, cached), cross-builds
# tools/windows_smoke against them and runs it under wine64 in a throwaway
# Wine prefix:
#   tools/windows_smoke.sh [CACHE_DIR]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

if ! dpkg-query -W -f='${Status}' wine64 2>/dev/null | grep -q "install ok installed"; then
  echo "windows-smoke: installing the Debian package wine64" >&2
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q wine64 >&2
fi

start=$(date +%s)
deps=$("$here/windows_deps.sh" "$@" | tail -n1)
echo "windows-smoke: libraries ready in $(($(date +%s) - start)) s: $deps" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$here/windows_smoke" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DTALLOWMARCH_WINDOWS_DEPS="$deps" >"$work/configure.log" ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j4

mkdir "$work/wine"
export WINEPREFIX=$work/wine WINEDEBUG=-all
ctest --test-dir "$work/build" --output-on-failure -V
