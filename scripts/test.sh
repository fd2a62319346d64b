#!/usr/bin/env bash
# Installs dependencies, checks the formatting, builds and runs every test; builds what a user
# builds in Release; then runs the unit tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer and the concurrent ones under ThreadSanitizer. Exits non-zero on any
# failure; tests that passed only on their rerun are listed as FLAKY lines at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
start=$(date +%s)

scripts/install-deps.sh

# Formatting first, before the long builds: every C and C++ source of the tree against
# .clang-format, with the clang-format 14 the project formats with.
echo "== format (clang-format)"
if [[ "$(clang-format --version)" != *"version 14."* ]]; then
  echo "format: clang-format 14 is required, found: $(clang-format --version)" >&2
  exit 1
fi
mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' '*.c')
if [ ${#sources[@]} -eq 0 ]; then
  echo "format: no sources found (git ls-files listed none)" >&2
  exit 1
fi
if ! fmt=$(clang-format --dry-run -Werror "${sources[@]}" 2>&1); then
  bad=$(grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$fmt" | cut -d: -f1 | sort -u || true)
  echo "format: these files differ from .clang-format (fix with clang-format -i):" >&2
  echo "${bad:-$fmt}" | sed 's/^/  /' >&2
  exit 1
fi

# Every test that needed its rerun is listed as a FLAKY line at the end, also when the run fails.
source scripts/ctest-run.sh

# Warnings are errors in every tree built here (QM_WERROR; a user's build does not need it).
echo "== build (g++, RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DQM_WERROR=ON \
  >/dev/null
ninja -C build
echo "== tests"
run_ctest build

# What a user builds from a clean clone: the default targets in Release (its optimiser warns
# where RelWithDebInfo's does not).
echo "== build (g++, Release)"
cmake -S . -B build-release -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
  -DCMAKE_BUILD_TYPE=Release -DQM_WERROR=ON >/dev/null
ninja -C build-release

echo "== build (clang++-14, ASan+UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DQM_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug -DQM_WERROR=ON >/dev/null
ninja -C build-asan
echo "== tests (ASan+UBSan)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build-asan -L unit

echo "== build (clang++-14, TSan)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DQM_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DQM_WERROR=ON >/dev/null
ninja -C build-tsan
echo "== tests (TSan)"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest build-tsan -L tsan \
  --no-tests=ignore

# The Windows tree: cross-built with MinGW-w64, its tests run under Wine.
scripts/test-windows.sh

scripts/fuzz.sh all 5

echo "== all tests passed in $(( $(date +%s) - start )) s"
