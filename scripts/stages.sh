# Sourced by the test scripts: stage <name> <command...> runs one stage and prints how long it
# took. The line also goes to $QM_STAGE_FILE when that is set: scripts/test.sh sets it and prints
# the table of every stage at exit, those of the scripts it runs included.
stage() {
  local name=$1 t rc=0 secs
  shift
  echo "== $name"
  t=$(date +%s)
  "$@" || rc=$?
  secs=$(($(date +%s) - t))
  echo "== $name: $secs s$([ $rc = 0 ] || echo " (failed)")"
  if [ -n "${QM_STAGE_FILE:-}" ]; then
    printf '%6d s  %s%s\n' "$secs" "$name" "$([ $rc = 0 ] || echo " (failed)")" >>"$QM_STAGE_FILE"
  fi
  return $rc
}
