#!/usr/bin/env bash
# Installs what building and running the program needs (the run group of
# tools/setup.sh), builds the page and everything of the program's build in
# build-release/ (the program, its icons for `cmake --install`, the fake
# network of tools/demo.sh; no tests) and starts the program; any arguments
# go to the program (e.g. --hidden). One line a stage says what comes.
# It needs a desktop session with a display; under Xvfb it runs too. The
# tray icon shows where the desktop has a StatusNotifierItem host.
# TALLOWMARCH_JOBS caps the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source tools/lib.sh

jobs=$(tallowmarch_jobs)
stage() { echo "run: $*" >&2; }

stage "1/4 packages: the run group (tools/setup.sh --group run)"
bash tools/setup.sh --group run >&2
stage "2/4 page: ui/ into ui/dist (tools/build_page.sh)"
bash tools/build_page.sh >&2
stage "3/4 build: build-release/ with $jobs jobs (the first build takes minutes)"
cmake --preset release >&2
cmake --build --preset release -j "$jobs" >&2
stage "4/4 start: build-release/app/tallowmarch $*"
exec build-release/app/tallowmarch "$@"
