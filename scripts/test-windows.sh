#!/usr/bin/env bash
# The Windows stage of scripts/test.sh: cross-builds the Windows tree (scripts/build-windows.sh)
# and runs its tests under Wine through ctest, after the Linux tree build/ was built (Wine-driven
# tests use Linux helper programs from it). Prints how long each step took. With --built, the tree
# is taken as it is (scripts/test.sh builds it in the background beforehand).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/stages.sh
source scripts/ctest-run.sh

if [ "${1:-}" != --built ]; then
  stage "build (MinGW-w64, Windows)" scripts/build-windows.sh -DQM_LINUX_BUILD_DIR="$root/build" \
    -DQM_WERROR=ON
fi
# Create the Wine prefix (or start its server) once, before tests run in parallel under it.
stage "Wine prefix" scripts/wine.sh cmd /c exit 0
# A test that fails is run once more, as in the Linux trees.
stage "tests (Windows, under Wine)" run_ctest build-windows
