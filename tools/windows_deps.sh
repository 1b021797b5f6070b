#!/usr/bin/env bash
# Builds the engine's libraries as static 64-bit Windows libraries from
# Debian's source packages, with mingw-w64, into a cache outside the clone:
#   tools/windows_deps.sh [CACHE_DIR]
# CACHE_DIR defaults to ${XDG_CACHE_HOME:-$HOME/.cache}/tallowmarch/windows-deps.
# The libraries land in CACHE_DIR/<key>, the key being a hash of the source
# package versions and of this script; a later run with the same key reuses
# them. The last line printed is that folder. Its bin/ holds the lua5.1,
# luac5.1 and zstd programs the tests run as peers.
# The sources come from the archives the machine's apt already uses: each of
# its deb lines as a deb-src line, in a list and index of this cache's own, so
# that the machine's apt configuration stays as it is. Once the libraries of
# the versions in that index are built, a run needs no network; the index is
# refreshed, at most once a day, only when something must be fetched.
# zlib comes from libz-mingw-w64-dev; nlohmann-json, header-only, is linked
# from /usr/include; cpp-httplib's single header is taken from its source
# package.
# TALLOWMARCH_JOBS caps the parallel jobs (default: every core).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib.sh
source "$here/lib.sh"
cache_root=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/tallowmarch/windows-deps}
mkdir -p "$cache_root"
cache_root=$(cd "$cache_root" && pwd)
jobs=$(tallowmarch_jobs)
triple=x86_64-w64-mingw32

log() { echo "windows-deps: $*" >&2; }

bash "$here/setup.sh" --group windows >&2

# Source packages, by Debian source name.
sources=(lua5.1 libzstd libsodium curl fmtlib spdlog googletest cpp-httplib)
# state.json's fast reader
sources+=(simdjson)

# One run at a time per cache: the index, and the build of one key. A run
# that waited finds the work done.
exec 9>"$cache_root/.lock"
flock 9

# The machine's deb lines as deb-src lines, from both forms apt reads: the
# one-line lists and the deb822 .sources files, each stanza of which keeps
# its fields (Signed-By, options) but for its type.
apt_dir=$cache_root/apt-sources
mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache"
machine_list="" machine_parts=""
eval "$(apt-config shell machine_list Dir::Etc::SourceList/f machine_parts Dir::Etc::SourceParts/d)"
one_line=() deb822=()
[[ -f $machine_list ]] && one_line+=("$machine_list")
for f in "${machine_parts%/}"/*.list; do [[ -f $f ]] && one_line+=("$f"); done
for f in "${machine_parts%/}"/*.sources; do [[ -f $f ]] && deb822+=("$f"); done
deb_src_lines() {
  ((${#one_line[@]})) || return 0
  sed -E -e 's/#.*//' -e '/^[[:space:]]*deb[[:space:]]/!d' \
    -e 's/^[[:space:]]*deb[[:space:]]/deb-src /' "${one_line[@]}"
}
deb_src_stanzas() {
  ((${#deb822[@]})) || return 0
  local f
  for f in "${deb822[@]}"; do
    awk '
      function flush() {
        if (n && has_deb && !disabled) {
          print "Types: deb-src"
          for (i = 1; i <= n; i++) print kept[i]
          print ""
        }
        n = 0; has_deb = 0; disabled = 0; in_types = 0
      }
      /^#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]/ { if (!in_types) kept[++n] = $0; next }
      {
        name = tolower($0); sub(/:.*/, "", name)
        in_types = (name == "types")
        if (in_types) { if ((" " $0 " ") ~ /[[:space:]]deb[[:space:]]/) has_deb = 1; next }
        if (name == "enabled" && tolower($0) ~ /:[[:space:]]*no[[:space:]]*$/) disabled = 1
        kept[++n] = $0
      }
      END { flush() }
    ' "$f"
  done
}
deb_src_lines >"$apt_dir/parts/machine.list.new"
deb_src_stanzas >"$apt_dir/parts/machine.sources.new"
if ! grep -q . "$apt_dir/parts/machine.list.new" "$apt_dir/parts/machine.sources.new"; then
  log "the machine's apt sources (${one_line[*]} ${deb822[*]}) hold no deb line to take sources from"
  exit 1
fi
changed=0
for part in machine.list machine.sources; do
  if cmp -s "$apt_dir/parts/$part.new" "$apt_dir/parts/$part"; then
    rm "$apt_dir/parts/$part.new"
  else
    mv "$apt_dir/parts/$part.new" "$apt_dir/parts/$part"
    changed=1
  fi
done
apt_opts=(-o "Dir::Etc::SourceParts=$apt_dir/parts" -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
stamp=$apt_dir/lists/.updated
# Sources whose lines changed have no index yet.
((changed)) && rm -f "$stamp"

refresh_index() {
  if [[ -e $stamp && -z $(find "$stamp" -mmin +1440) ]]; then return 1; fi
  log "refreshing the source index in $apt_dir"
  # An archive that serves no sources for a suite fails its part of the
  # update; the packages looked up next say whether that matters.
  apt-get "${apt_opts[@]}" update -q >&2 || log "the index is incomplete; going on with what came"
  touch "$stamp"
}

declare -A version versions
zlib_version=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
compiler_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
# The versions of each source package in the index, newest first; the
# newest of each, and the key of that set; false when the index lacks one.
look_up() {
  local s
  missing_source=""
  for s in "${sources[@]}"; do
    versions[$s]=$(apt-cache "${apt_opts[@]}" showsrc "$s" 2>/dev/null |
      sed -n 's/^Version: //p' | sort -Vru | tr '\n' ' ')
    version[$s]=${versions[$s]%% *}
    [[ -n ${version[$s]} ]] || { missing_source=$s; return 1; }
  done
  make_key
}
make_key() {
  local s
  key=$({
    for s in "${sources[@]}"; do echo "$s=${version[$s]}"; done
    echo "libz-mingw-w64-dev=$zlib_version"
    echo "g++-mingw-w64-x86-64-posix=$compiler_version"
    cat "${BASH_SOURCE[0]}" "$here/../cmake/mingw-w64-x86_64.cmake"
  } | sha256sum | cut -c1-16)
  prefix=$cache_root/$key
}

missing_source="" key="" prefix=""
if ! look_up || [[ ! -e $prefix/.complete ]]; then
  # Something must be fetched: with the index of today.
  if refresh_index; then look_up || true; fi
  if [[ -n $missing_source ]]; then
    log "no source package $missing_source in the index of the machine's archives"
    exit 1
  fi
fi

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

# An archive may list a version whose files it does not serve (a mirror's
# security sources): the version before it serves as well. The key of what
# was fetched names the libraries; the key of the newest versions links to
# them, so that the next run finds them without the network.
log "fetching the sources into $work/src"
mkdir -p "$work/src"
for s in "${sources[@]}"; do
  fetched=""
  for v in ${versions[$s]}; do
    if (cd "$work/src" && apt-get "${apt_opts[@]}" source -q "$s=$v" >>"$work/fetch.log" 2>&1); then
      fetched=$v
      break
    fi
    log "$s $v could not be fetched; taking the version before it"
  done
  [[ -n $fetched ]] || { tail -n 20 "$work/fetch.log" >&2; log "no version of $s could be fetched"; exit 1; }
  version[$s]=$fetched
done
newest=$key
make_key
link_newest() { [[ $key == "$newest" ]] || ln -sfn "$key" "$cache_root/$newest"; }
if [[ -e $prefix/.complete ]]; then
  link_newest
  log "up to date: $prefix"
  echo "$prefix"
  exit 0
fi

srcdir() { find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1; }

cmake_build() { # name source-dir cmake-options...
  local name=$1 dir=$2
  shift 2
  log "building $name ${version[$name]} into $prefix"
  if ! {
    cmake -S "$dir" -B "$work/build-$name" -G Ninja -Wno-dev \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTALLOWMARCH_WINDOWS_DEPS="$stage" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
      -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" &&
      cmake --build "$work/build-$name" -j"$jobs" &&
      cmake --install "$work/build-$name"
  } >"$work/$name.log" 2>&1; then
    tail -n 40 "$work/$name.log" >&2
    log "$name failed, log: $work/$name.log"
    exit 1
  fi
}

# Lua 5.1 has no build for this host; its library is every source but the
# two programs. The programs, lua5.1.exe and luac5.1.exe, are built too: the
# tests run them as independent peers, as they run Debian's on Linux.
log "building lua5.1 ${version[lua5.1]} into $prefix"
lua=$(srcdir lua5.1)/src
mkdir -p "$work/build-lua" "$stage/lib" "$stage/include"
lua_library=()
for c in "$lua"/*.c; do
  case $(basename "$c") in lua.c | luac.c | print.c) ;; *) lua_library+=("$c") ;; esac
done
# gcc -c writes each object beside the working folder, under the source's name.
printf '%s\0' "${lua_library[@]}" |
  (cd "$work/build-lua" && xargs -0 -n 4 -P "$jobs" "$triple-gcc-posix" -O2 -c)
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
if ! (cd "$sodium" &&
  if [[ ! -x configure ]]; then autoreconf -fi; fi &&
  ./configure --host="$triple" CC="$triple-gcc-posix" --prefix="$stage" \
    --disable-shared --enable-static --disable-dependency-tracking &&
  make -j"$jobs" && make install) >"$work/libsodium.log" 2>&1; then
  tail -n 40 "$work/libsodium.log" >&2
  log "libsodium failed"
  exit 1
fi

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
link_newest
log "done: $prefix"
echo "$prefix"
