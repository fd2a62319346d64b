#!/usr/bin/env bash
# Runs a fuzz target (or every target) for a number of seconds.
#
#   scripts/fuzz.sh <target> <seconds> [libFuzzer options]   one long run on a kept corpus
#   scripts/fuzz.sh all <seconds>                            each target in turn, corpus untouched
#
# Targets are fuzz/<target>.cpp. The fuzz tree (clang++-14, ASan+UBSan) is build-fuzz/, or the tree
# QM_FUZZ_BUILD names (scripts/test.sh uses its ASan tree, which builds the targets too), configured
# and built here when needed. A long run starts from the checked-in seeds in fuzz/corpus/<target>
# and keeps what it finds in build-fuzz/corpus/<target>; crashes go to build-fuzz/artifacts/.
# Exits non-zero when a target fails.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: $0 <target|all> <seconds> [libFuzzer options]" >&2; exit 2; }
target=$1
secs=$2
shift 2
build=${QM_FUZZ_BUILD:-build-fuzz}

if [ ! -f "$build/build.ninja" ]; then
  source scripts/ccache-env.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
    -DQM_SANITIZE=address -DQM_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug "${QM_LAUNCHER[@]}" >/dev/null
fi

targets=()
if [ "$target" = all ]; then
  for f in fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
  ninja -C "$build" fuzz_all
else
  [ -f "fuzz/$target.cpp" ] || { echo "no fuzz target $target" >&2; exit 2; }
  targets=("$target")
  ninja -C "$build" "fuzz_$target"
fi

# One target: its summary goes to standard output; non-zero when it found something.
run_target() { # <target> [libFuzzer options]
  local t=$1 work log start rc=0
  shift
  mkdir -p "$build/artifacts/$t"
  if [ "$target" = all ]; then
    work=$(mktemp -d)
    log="$build/fuzz-short-$t.log"
  else
    work="$build/corpus/$t"
    mkdir -p "$work"
    log="$build/fuzz-$t.log"
  fi
  echo "== fuzz $t (${secs} s)"
  start=$(date +%s)
  "$build/fuzz/fuzz_$t" -max_total_time="$secs" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t/" "$@" "$work" "fuzz/corpus/$t" \
    >"$log" 2>&1 || rc=$?
  # libFuzzer's summary: the last status line (execs, cov, ft, corpus) and the final stats.
  grep -aE '^#[0-9]+' "$log" | tail -1 || true
  grep -aE '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
  echo "   wall time $(( $(date +%s) - start )) s, corpus $(ls "$work" | wc -l) files"
  [ "$target" = all ] && rm -rf "$work"
  if [ $rc -ne 0 ]; then
    echo "FAIL: fuzz $t (log: $log)"
    tail -40 "$log"
  fi
  return $rc
}

if [ "$target" != all ]; then
  run_target "$target" "$@"
  exit
fi
# Every target on its seeds, as many at a time as there are cores (each fuzzer is one thread);
# the summaries are printed in the targets' order.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=0
running=0
for t in "${targets[@]}"; do
  if [ $running -ge "$(nproc)" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  (run_target "$t" "$@" >"$out/$t" 2>&1) &
  running=$((running + 1))
done
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
for t in "${targets[@]}"; do cat "$out/$t"; done
if [ $failed -ne 0 ]; then
  echo "FAIL: a fuzz target found something (see FAIL above)" >&2
  exit 1
fi
