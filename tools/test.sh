#!/usr/bin/env bash
# Sets up the machine (all three groups of tools/setup.sh), checks the
# formatting and the shell scripts, builds everything and runs every test: the
# page's build and tests first, then the normal build, then the tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then under
# ThreadSanitizer (all but the programs core/tests and app/tests name as its
# exceptions), then the engine's tests as Windows programs under Wine
# (tools/windows_test.sh). A formatting difference is reported at once but
# fails the run only at the end, after all the tests have run.
# TALLOWMARCH_JOBS caps the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

format_failed=0
format_report=$(bash tools/check_format.sh 2>&1) || format_failed=1
echo "$format_report"

bash tools/build_page.sh
(cd ui && npm test && npm run e2e)

jobs=${TALLOWMARCH_JOBS:-$(nproc)}
cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DTALLOWMARCH_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

cmake -S . -B build-tsan -G Ninja -DTALLOWMARCH_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-tsan -j "$jobs"
# g++ 12's ThreadSanitizer cannot map its shadow memory when the kernel
# randomises addresses with more than 28 bits; such a kernel runs the tests
# without address randomisation.
norandom=()
if (($(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0) > 28)); then
  norandom=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS="suppressions=$PWD/tools/tsan.supp:second_deadlock_stack=1" \
  "${norandom[@]}" ctest --test-dir build-tsan --output-on-failure -j "$jobs"

# The engine as a Windows program, its tests under Wine.
bash tools/windows_test.sh build-windows

if ((format_failed)); then
  echo "$format_report" >&2
  echo "All tests passed, but the formatting check failed." >&2
  exit 1
fi
