#!/usr/bin/env bash
# Runs one fuzz target of fuzz/ under libFuzzer for SECONDS on its corpus.
# Builds with clang 16 and libc++ in build-fuzz/, installing those Debian
# packages first when missing; state_json_fast, which links Debian's simdjson,
# with clang 16 and libstdc++ in build-fuzz-simd/. New inputs go to
# BUILD/corpus/TARGET/ and crashing ones to BUILD/crashes/TARGET/; copy a
# crash into fuzz/corpus/TARGET/ once its fault is fixed.
# Usage: tools/fuzz.sh TARGET SECONDS [libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source tools/lib.sh

targets=(state_json state_json_fast scan_rows savedvars_export prices_current market_list)
if (($# < 2)) || ! printf '%s\n' "${targets[@]}" | grep -qx -- "$1" || [[ ! $2 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  echo "targets: ${targets[*]}" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2

bash tools/setup.sh
jobs=$(tallowmarch_jobs)
if [[ $target == state_json_fast ]]; then
  bash tools/setup.sh clang-16 libclang-rt-16-dev
  build="build-fuzz-simd"
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DTALLOWMARCH_FUZZ=ON \
    -DTALLOWMARCH_FUZZ_LIBSTDCXX=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
else
  bash tools/setup.sh clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
  build="build-fuzz"
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DTALLOWMARCH_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j "$jobs" --target "fuzz_$target"

# The saved-variables load has a budget far above a fuzz run's patience: short
# inputs keep most runs quick, and Lua may use its whole memory allowance.
options=(-max_len=4096)
if [[ $target == savedvars_export ]]; then options=(-max_len=512 -timeout=60 -rss_limit_mb=4096); fi

work=$build/corpus/$target
crashes=$build/crashes/$target
mkdir -p "$work" "$crashes"
TALLOWMARCH_LOG=off ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$build/fuzz/fuzz_$target" "${options[@]}" -max_total_time="$seconds" \
  -artifact_prefix="$crashes/" "$@" "$work" "fuzz/corpus/$target"
