# Sourced by the test scripts: run_ctest <tree> [ctest arguments] runs a tree's tests with one
# rerun of a failing test and notes each test that passed only on its rerun as a line
# "FLAKY <test> (<tree>)" in $QM_FLAKY_FILE. The script that creates that file prints it at exit;
# a stage run from scripts/test.sh appends to the file test.sh created.
# Tests that run real threads against a moved clock, or real peers in namespaces, can miss a
# deadline on a loaded machine; a second failure fails the run. As many tests run at a time as
# there are cores, or QM_CTEST_JOBS.
if [ -z "${QM_FLAKY_FILE:-}" ]; then
  QM_FLAKY_FILE=$(mktemp)
  export QM_FLAKY_FILE
  trap 'cat "$QM_FLAKY_FILE"; rm -f "$QM_FLAKY_FILE"' EXIT
fi

run_ctest() {
  local tree=$1 rc=0
  shift
  (cd "$tree" && ctest --output-on-failure -j"${QM_CTEST_JOBS:-$(nproc)}" --repeat until-pass:2 "$@") || rc=$?
  awk -v tree="$tree" -f "$(dirname "${BASH_SOURCE[0]}")/flaky-tests.awk" \
    "$tree/Testing/Temporary/LastTest.log" >>"$QM_FLAKY_FILE" || true
  return $rc
}
