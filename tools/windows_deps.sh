#!/usr/bin/env bash
# Builds the engine's libraries as static 64-bit Windows libraries from
# Debian's source packages, with mingw-w64, into a cache outside the clone:
#   tools/windows_deps.sh [CACHE_DIR]
# CACHE_DIR defaults to ${XDG_CACHE_HOME:-$HOME/.cache}/tallowmarch/windows-deps.
# The libraries land in CACHE_DIR/<key>, the key being a hash of the source
# package versions and of this script; a later run with the same key reuses
# them. The last line printed is that folder. Its bin/ holds the lua5.1,
# luac5.1 and zstd programs the tests run as peers.
# zlib comes from libz-mingw-w64-dev; nlohmann-json, header-only, is linked
# from /usr/include; cpp-httplib's single header is taken from its source
# package.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache_root=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/tallowmarch/windows-deps}
mkdir -p "$cache_root"
cache_root=$(cd "$cache_root" && pwd)
jobs=4
triple=x86_64-w64-mingw32

log() { echo "windows-deps: $*" >&2; }

tools=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev cmake ninja-build autoconf automake libtool make)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  log "installing the Debian packages the build needs: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}" >&2
fi

# Source packages, by Debian source name.
sources=(lua5.1 libzstd libsodium curl fmtlib spdlog googletest cpp-httplib)
# state.json's fast reader
sources+=(simdjson)

# A private deb-src list and index, so the machine's apt configuration stays
# as it is. The index is refreshed once a day. Only the main archive: the
# security archive's sources are not served by every mirror.
apt_dir=$cache_root/apt
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
cat >"$apt_dir/parts/debian-src.sources" <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
apt_opts=(-o "Dir::Etc::SourceParts=$apt_dir/parts" -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
stamp=$apt_dir/lists/.updated
if [[ ! -e $stamp ]] || [[ -n $(find "$stamp" -mmin +1440) ]]; then
  log "refreshing the Debian source index in $apt_dir"
  apt-get "${apt_opts[@]}" update -q >&2
  touch "$stamp"
fi

declare -A version
for s in "${sources[@]}"; do
  version[$s]=$(apt-cache "${apt_opts[@]}" showsrc "$s" 2>/dev/null |
    sed -n 's/^Version: //p' | sort -V | tail -n1)
  [[ -n ${version[$s]} ]] || { log "no Debian source package $s"; exit 1; }
done
zlib_version=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
compiler_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)

key=$({
  for s in "${sources[@]}"; do echo "$s=${version[$s]}"; done
  echo "libz-mingw-w64-dev=$zlib_version"
  echo "g++-mingw-w64-x86-64-posix=$compiler_version"
  cat "${BASH_SOURCE[0]}" "$here/../cmake/mingw-w64-x86_64.cmake"
} | sha256sum | cut -c1-16)
prefix=$cache_root/$key

# One build at a time per cache; a run that waited finds the work done.
exec 9>"$cache_root/.lock"
flock 9

if [[ -e $prefix/.complete ]]; then
  log "up to date: $prefix"
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "$cache_root/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/prefix
mkdir -p "$stage"
toolchain=$here/../cmake/mingw-w64-x86_64.cmake

log "fetching the sources into $work/src"
mkdir -p "$work/src"
wanted=()
for s in "${sources[@]}"; do wanted+=("$s=${version[$s]}"); done
(cd "$work/src" && apt-get "${apt_opts[@]}" source -q "${wanted[@]}" >"$work/fetch.log" 2>&1) ||
  { cat "$work/fetch.log" >&2; exit 1; }

srcdir() { find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1; }

cmake_build() { # name source-dir cmake-options...
  local name=$1 dir=$2
  shift 2
  log "building $name ${version[$name]} into $prefix"
  cmake -S "$dir" -B "$work/build-$name" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTALLOWMARCH_WINDOWS_DEPS="$stage" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" >"$work/$name.log" 2>&1 &&
    cmake --build "$work/build-$name" -j"$jobs" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/build-$name" >>"$work/$name.log" 2>&1 ||
    { tail -n 40 "$work/$name.log" >&2; log "$name failed, log: $work/$name.log"; exit 1; }
}

# Lua 5.1 has no build for this host; its library is every source but the
# two programs. The programs, lua5.1.exe and luac5.1.exe, are built too: the
# tests run them as independent peers, as they run Debian's on Linux.
log "building lua5.1 ${version[lua5.1]} into $prefix"
lua=$(srcdir lua5.1)/src
mkdir -p "$work/build-lua" "$stage/lib" "$stage/include"
for c in "$lua"/*.c; do
  case $(basename "$c") in lua.c | luac.c | print.c) continue ;; esac
  echo "$c"
done | xargs -P"$jobs" -I{} sh -c \
  'f={}; '"$triple"'-gcc-posix -O2 -c "$f" -o '"$work"'/build-lua/$(basename "$f" .c).o'
"$triple"-ar rcs "$stage/lib/liblua5.1.a" "$work"/build-lua/*.o
mkdir -p "$stage/bin"
"$triple"-gcc-posix -O2 -static "$lua/lua.c" "$stage/lib/liblua5.1.a" -o "$stage/bin/lua5.1.exe"
"$triple"-gcc-posix -O2 -static "$lua/luac.c" "$lua/print.c" "$stage/lib/liblua5.1.a" \
  -o "$stage/bin/luac5.1.exe"
cp "$lua"/{lua.h,luaconf.h,lualib.h,lauxlib.h} "$stage/include/"
cp "$(srcdir lua5.1)/etc/lua.hpp" "$stage/include/" 2>/dev/null || true

cmake_build libzstd "$(srcdir libzstd)/build/cmake" \
  -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_PROGRAMS=ON \
  -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=ON

log "building libsodium ${version[libsodium]} into $prefix"
sodium=$(srcdir libsodium)
(cd "$sodium" && { [[ -x configure ]] || autoreconf -fi; } &&
  ./configure --host="$triple" CC="$triple-gcc-posix" --prefix="$stage" \
    --disable-shared --enable-static --disable-dependency-tracking &&
  make -j"$jobs" && make install) >"$work/libsodium.log" 2>&1 ||
  { tail -n 40 "$work/libsodium.log" >&2; log "libsodium failed"; exit 1; }

cmake_build curl "$(srcdir curl)" \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF \
  -DCURL_ZSTD=OFF -DCURL_ZLIB=ON -DBUILD_CURL_EXE=OFF -DCURL_DISABLE_LDAP=ON \
  -DENABLE_MANUAL=OFF -DCURL_STATICLIB=ON

cmake_build fmtlib "$(srcdir fmtlib)" -DFMT_TEST=OFF -DFMT_DOC=OFF

cmake_build spdlog "$(srcdir spdlog)" -DSPDLOG_FMT_EXTERNAL=ON \
  -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF

cmake_build googletest "$(srcdir googletest)" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

# Only the library: its tools, benchmarks and examples fetch data sets.
cmake_build simdjson "$(srcdir simdjson)" -DSIMDJSON_DEVELOPER_MODE=OFF \
  -DSIMDJSON_ENABLE_THREADS=OFF

# Debian's cpp-httplib package splits the library into a header of
# declarations and libcpp-httplib.so; its source package holds the whole
# library as the one header it is upstream, which is all a Windows build needs.
cp "$(srcdir cpp-httplib)/httplib.h" "$stage/include/httplib.h"

# nlohmann-json is header-only: linked from its Linux package so that the
# toolchain file's find-root sees it.
if [[ -d /usr/include/nlohmann ]]; then
  ln -s /usr/include/nlohmann "$stage/include/nlohmann"
else
  log "warning: /usr/include/nlohmann is missing (nlohmann-json3-dev)"
fi

{
  for s in "${sources[@]}"; do echo "$s ${version[$s]}"; done
  echo "libz-mingw-w64-dev $zlib_version (from /usr/$triple)"
} >"$stage/VERSIONS"
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
log "done: $prefix"
echo "$prefix"
