#!/usr/bin/env bash
# Cross-builds the engine and its tests for 64-bit Windows and runs the tests
# under wine64 through CTest, in a Wine prefix made for the run in a temporary
# folder and removed after it:
#   tools/windows_test.sh [BUILD_DIR]        (default build-windows)
# The libraries come from tools/windows_deps.sh, cached outside the clone.
# TALLOWMARCH_JOBS caps the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source tools/lib.sh

build=${1:-build-windows}
jobs=$(tallowmarch_jobs)

start=$(date +%s)
deps=$(tools/windows_deps.sh | tail -n1)
echo "windows-test: libraries ready in $(($(date +%s) - start)) s: $deps" >&2

cmake --preset windows -B "$build" -DTALLOWMARCH_WINDOWS_DEPS="$deps"
cmake --build "$build" -j "$jobs"

# The prefix and a HOME of the run's own: Wine links the prefix's user
# folders to HOME's.
run=$(mktemp -d "${TMPDIR:-/tmp}/tallowmarch-wine-XXXXXX")
scratch_home "$run/home"
export WINEPREFIX=$run/prefix "${scratch_env[@]}"
cleanup() {
  # The prefix's wineserver outlives the tests by a few seconds otherwise.
  wineserver -k 2>/dev/null || /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
# Made once before the tests start in parallel, each of which would make it.
tools/wine_run.sh wineboot --init >/dev/null 2>&1 || true
ctest --test-dir "$build" --output-on-failure -j "$jobs"
echo "windows-test: done in $(($(date +%s) - start)) s" >&2
