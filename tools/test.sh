#!/usr/bin/env bash
# Sets up the machine (all three groups of tools/setup.sh), checks the
# formatting and the shell scripts, builds everything and runs every test: the
# page's build and tests first, then the normal build, then the tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then under
# ThreadSanitizer (all but the programs core/tests and app/tests name as its
# exceptions), then the engine's tests as Windows programs under Wine
# (tools/windows_test.sh). A formatting difference is reported at once but
# fails the run only at the end, after all the tests have run.
# Each stage's wall time is printed as it ends, with what the compiler cache
# answered in it, and all of them with the total at the end.
# The builds are those of CMakePresets.json: tests, asan, tsan and windows.
# TALLOWMARCH_JOBS caps the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source tools/lib.sh

run_start=$(date +%s)
stage_start=$run_start
stage=setup
times=()
# The ccache the builds use: the project's (cmake/compiler_cache.cmake), or
# the one a launcher in the environment configures.
ccache_counts() { # -> "hits misses", or nothing without ccache
  command -v ccache >/dev/null || return 0
  local dir=${TALLOWMARCH_CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tallowmarch/ccache}
  [[ -n ${CMAKE_CXX_COMPILER_LAUNCHER:-} ]] && dir=${CCACHE_DIR:-}
  CCACHE_DIR=$dir ccache --print-stats 2>/dev/null | awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hits += $2 }
    $1 == "cache_miss" { misses += $2 }
    END { print hits + 0, misses + 0 }'
}
cache_before=$(ccache_counts)
stage_done() { # next stage's name
  local now cache=""
  now=$(date +%s)
  if [[ -n $cache_before ]]; then
    local after hits misses
    after=$(ccache_counts)
    read -r hits misses <<<"$after"
    local h0 m0
    read -r h0 m0 <<<"$cache_before"
    (((hits - h0) + (misses - m0))) &&
      cache=", compiler cache: $((hits - h0)) hits, $((misses - m0)) misses"
    cache_before=$after
  fi
  times+=("$(printf '%-8s %5d s%s' "$stage" $((now - stage_start)) "$cache")")
  echo "test: stage $stage done in $((now - stage_start)) s$cache" >&2
  stage=$1 stage_start=$now
}
summary() {
  local status=$?
  ((status)) && times+=("$(printf '%-8s %5d s, failed' "$stage" $(($(date +%s) - stage_start)))")
  echo "test: wall times of the stages (total $(($(date +%s) - run_start)) s):" >&2
  printf '  %s\n' "${times[@]}" >&2
}
trap summary EXIT

bash tools/setup.sh
stage_done format

format_failed=0
format_report=$(bash tools/check_format.sh 2>&1) || format_failed=1
echo "$format_report"
stage_done page

bash tools/build_page.sh
(cd ui && npm test && npm run e2e)
stage_done normal

jobs=$(tallowmarch_jobs)
cmake --preset tests
cmake --build --preset tests -j "$jobs"
ctest --preset tests -j "$jobs"
stage_done ASan

cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
stage_done TSan

cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
# g++ 12's ThreadSanitizer cannot map its shadow memory when the kernel
# randomises addresses with more than 28 bits; such a kernel runs the tests
# without address randomisation.
norandom=()
if (($(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0) > 28)); then
  norandom=(setarch "$(uname -m)" -R)
fi
"${norandom[@]}" ctest --preset tsan -j "$jobs"
stage_done Windows

# The engine as a Windows program, its tests under Wine.
bash tools/windows_test.sh build-windows
stage_done end

if ((format_failed)); then
  echo "$format_report" >&2
  echo "All tests passed, but the formatting check failed." >&2
  exit 1
fi
