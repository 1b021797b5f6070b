#!/usr/bin/env bash
# Sets up the machine, builds the page and the program (build-release/) and
# starts the program; any arguments go to the program (e.g. --hidden).
# It needs a desktop session with a display; under Xvfb it runs too. The
# tray icon shows where the desktop has a StatusNotifierItem host.
# TALLOWMARCH_JOBS caps the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh >&2
(cd ui && npm ci --no-audit --no-fund && npm run build) >&2

jobs=${TALLOWMARCH_JOBS:-$(nproc)}
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build build-release -j "$jobs" --target tallowmarch >&2
exec build-release/app/tallowmarch "$@"
