#!/usr/bin/env bash
# Installs dependencies, checks the formatting, builds and runs every test: the g++ tree in Release
# (what a user builds, and the tree the tests run in), then the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer (whose tree also builds the fuzz targets) and the
# concurrent ones under ThreadSanitizer, the Windows tree under Wine, and each fuzz target briefly.
# Exits non-zero on any failure; tests that passed only on their rerun are listed as FLAKY lines at
# the end. Every stage prints its seconds, and a table of them closes the run (also a failed one).
#
# Every tree goes through the machine's compiler cache (scripts/ccache-env.sh); the libraries the
# Windows tree links and Wine's prefix are made once per machine, in the background while the Linux
# trees build. The ASan, TSan and Windows trees also build in the background, at the lowest
# priority, while the stages before their tests run (all background logs: $QM_BG_LOGS, kept when a
# run fails).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)

# Every stage's seconds, and every test that needed its rerun (FLAKY lines), are printed at the
# end, also when the run fails; the scripts run from here add theirs to the same files.
QM_STAGE_FILE=$(mktemp)
QM_FLAKY_FILE=$(mktemp)
export QM_STAGE_FILE QM_FLAKY_FILE
QM_LAUNCHER=()
summary() {
  if declare -F stop_background >/dev/null; then stop_background; fi
  echo "== stages"
  cat "$QM_STAGE_FILE"
  if [ "${#QM_LAUNCHER[@]}" -gt 0 ]; then
    ccache --print-stats 2>/dev/null | awk '
      $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hit += $2 }
      $1 == "cache_miss" { miss = $2 }
      END { if (hit + miss > 0)
              printf "== compiler cache: %d hits, %d misses (%.0f%% hits)\n", hit, miss,
                     100 * hit / (hit + miss) }'
  fi
  echo "== total: $(($(date +%s) - start)) s"
  cat "$QM_FLAKY_FILE"
  rm -f "$QM_STAGE_FILE" "$QM_FLAKY_FILE"
}
trap summary EXIT
source scripts/stages.sh
source scripts/ctest-run.sh

stage "install packages" scripts/install-deps.sh

# Formatting first, before the long builds: every C and C++ source of the tree against
# .clang-format, with the clang-format 14 the project formats with.
check_format() {
  if [[ "$(clang-format --version)" != *"version 14."* ]]; then
    echo "format: clang-format 14 is required, found: $(clang-format --version)" >&2
    return 1
  fi
  local sources fmt bad
  mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' '*.c')
  if [ ${#sources[@]} -eq 0 ]; then
    echo "format: no sources found (git ls-files listed none)" >&2
    return 1
  fi
  if ! fmt=$(clang-format --dry-run -Werror "${sources[@]}" 2>&1); then
    bad=$(grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$fmt" | cut -d: -f1 | sort -u || true)
    echo "format: these files differ from .clang-format (fix with clang-format -i):" >&2
    echo "${bad:-$fmt}" | sed 's/^/  /' >&2
    return 1
  fi
}
stage "format (clang-format)" check_format

source scripts/ccache-env.sh
if [ "${#QM_LAUNCHER[@]}" -gt 0 ]; then ccache --zero-stats >/dev/null; fi

# Background work writes its log to $QM_BG_LOGS/<key>.log and its exit code to <key>.rc; the
# directory is kept when the run fails.
QM_BG_LOGS=$(mktemp -d /tmp/qm-test-bg.XXXXXX)
bg_job() { # <key> <command...>: runs the command, its output to the key's log, then its exit code
  local key=$1 rc=0
  shift
  "$@" >"$QM_BG_LOGS/$key.log" 2>&1 || rc=$?
  echo $rc >"$QM_BG_LOGS/$key.rc"
  return $rc
}
await() { # <key> <pid of the job that writes it>: waits for the key's exit code; on failure shows its log
  local key=$1 pid=$2 rc
  while [ ! -f "$QM_BG_LOGS/$key.rc" ]; do
    if ! kill -0 "$pid" 2>/dev/null && [ ! -f "$QM_BG_LOGS/$key.rc" ]; then
      echo "$key: the background job ended before it (log: $QM_BG_LOGS/$key.log)" >&2
      return 1
    fi
    sleep 1
  done
  rc=$(cat "$QM_BG_LOGS/$key.rc")
  if [ "$rc" != 0 ]; then
    echo "$key failed:" >&2
    tail -40 "$QM_BG_LOGS/$key.log" >&2
    return 1
  fi
}

# Made once per machine, mostly downloads, unpacking and configure scripts: in the background at
# low priority while the Linux trees build.
bg_job windeps nice -n 15 scripts/build-windows.sh --deps-only &
windeps_pid=$!
bg_job wine-prefix nice -n 15 scripts/wine.sh cmd /c exit 0 &
wineprefix_pid=$!

configure() { # <tree> <cmake arguments...>
  local tree=$1
  shift
  cmake -S . -B "$tree" -G Ninja "${QM_LAUNCHER[@]}" -DQM_WERROR=ON "$@" >/dev/null
}

# The trees after the g++ one build one after the other in the background, at the lowest
# priority, while the g++ tree builds and the tests of the trees before them run: tests mostly
# wait (namespaces, peers, timers, Wine), and a build at nice 19 takes only the CPU they leave.
# Each test stage first waits for its tree. A build's own seconds are its "(background)" line in
# the table, and the foreground's wait for it is a stage of its own.
build_asan() { # one clang tree for ASan+UBSan and the fuzz targets (coverage instrumentation
               # changes nothing the unit tests see)
  configure build-asan -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
    -DQM_SANITIZE=address -DQM_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug
  ninja -C build-asan
}
build_tsan() {
  configure build-tsan -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
    -DQM_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
  ninja -C build-tsan
}
later_builds() {
  renice -n 19 -p $BASHPID >/dev/null
  bg_job asan stage "build (clang++-14, ASan+UBSan, fuzz targets) (background)" build_asan
  bg_job tsan stage "build (clang++-14, TSan) (background)" build_tsan
  # The Windows tree: cross-built with MinGW-w64 once the libraries it links are there.
  await windeps $windeps_pid
  bg_job windows stage "build (MinGW-w64, Windows) (background)" scripts/build-windows.sh \
    -DQM_LINUX_BUILD_DIR="$PWD/build" -DQM_WERROR=ON
}
# Its own process group, so that a failed run stops it whole (ninja and the compilers with it).
set -m
later_builds </dev/null &
later_pid=$!
set +m
stop_background() {
  kill -TERM -- -"$later_pid" 2>/dev/null || true
  kill $windeps_pid $wineprefix_pid 2>/dev/null || true
  if [ -n "${fuzz_pid:-}" ]; then kill -TERM -- -"$fuzz_pid" 2>/dev/null || true; fi
}

# Warnings are errors in every tree built here (QM_WERROR; a user's build does not need it). The
# g++ tree is what a user builds from a clean clone, the default targets in Release (its -O3
# optimiser warns where -O2 does not), with line tables for the backtraces of the tests run in it
# (full debug information made every -O3 compilation half as long again).
configure build -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DQM_TESTS=ON -DQM_BENCH=ON \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG -g1" -DCMAKE_C_FLAGS_RELEASE="-O3 -DNDEBUG -g1"
stage "build (g++, Release)" ninja -C build
# Most of the g++ tree's tests wait (namespaces, peers, timers): twice as many as there are cores
# run at a time; a bulk transfer takes two slots ("test-labels: cpu").
QM_CTEST_JOBS=$(($(nproc) * 2)) stage "tests (g++)" run_ctest build

stage "wait for the ASan+UBSan tree" await asan $later_pid
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  stage "tests (ASan+UBSan)" run_ctest build-asan -L unit
# The short fuzz runs are bounded by time, not by work: they run beside the TSan and Wine tests
# (which mostly wait), at a lower priority so that those tests keep their timing, and their
# summaries are printed once those tests are done.
set -m
QM_FUZZ_BUILD=build-asan bg_job fuzz nice -n 10 bash -c \
  'source scripts/stages.sh && stage "fuzz (5 s each, beside the TSan and Wine tests)" scripts/fuzz.sh all 5' \
  </dev/null &
fuzz_pid=$!
set +m

stage "wait for the TSan tree" await tsan $later_pid
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  stage "tests (TSan)" run_ctest build-tsan -L tsan --no-tests=ignore

# The Windows tree's tests run under Wine.
await_windows() { await windows $later_pid && await wine-prefix $wineprefix_pid; }
stage "wait for the Windows tree and Wine prefix" await_windows
scripts/test-windows.sh --built

stage "wait for the fuzz runs" await fuzz $fuzz_pid
cat "$QM_BG_LOGS/fuzz.log"

rm -rf "$QM_BG_LOGS"
echo "== all tests passed in $(($(date +%s) - start)) s"
