#!/usr/bin/env bash
# Installs dependencies, builds and runs every test; then runs the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer and the concurrent ones under ThreadSanitizer.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
start=$(date +%s)

scripts/install-deps.sh

jobs=$(nproc)
# Tests that run real threads against a moved clock, or real peers in namespaces, can miss a
# deadline on a loaded machine; a test that fails is run once more, and a second failure fails.
retry="--repeat until-pass:2"

echo "== build (g++)"
cmake -S . -B build -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
ninja -C build
echo "== tests"
(cd build && ctest --output-on-failure -j"$jobs" $retry)

echo "== build (clang++-14, ASan+UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DQM_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C build-asan
echo "== tests (ASan+UBSan)"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" $retry -L unit)

echo "== build (clang++-14, TSan)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DQM_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C build-tsan
echo "== tests (TSan)"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j"$jobs" $retry -L tsan --no-tests=ignore)

scripts/fuzz.sh all 5

echo "== all tests passed in $(( $(date +%s) - start )) s"
