#!/usr/bin/env bash
# Runs every test suite and ends with one line "N passed, N failed" that sums
# them all (", N skipped" after it when a suite skipped any). Exits non-zero
# when anything failed.
#
# The suites run side by side, SUITE_JOBS at a time (half the cores, at
# least 2), the longest first; each builds and runs with JOBS jobs of its
# own. A suite's output goes to BUILD/logs/NAME.log and is shown when it
# ends; each ends with a line "NAME: N passed, N failed" (", N skipped" after
# it when it can skip), which is what is summed.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
LIB=${FERROLUNE_LIB:-.lib}
export JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
cores=$(nproc 2>/dev/null || echo 2)
SUITE_JOBS=${SUITE_JOBS:-$(( cores / 2 > 2 ? cores / 2 : 2 ))}
export BUILD

logs="$BUILD/logs"
rm -rf "$logs" && mkdir -p "$logs"

# name and command of each suite, the longest first: R CMD check (the
# tarball, its vignette and examples; the tests are run once, below, not
# inside it) and the testthat files take the longest on one core each.
names=() cmds=()
suite() { names+=("$1"); cmds+=("$2"); }
suite r-cmd-check "bash tools/tests.d/r-cmd-check.sh"
suite testthat "R_LIBS=$PWD/$LIB bash tools/testthat-parallel.sh tests/testthat"
# Sanitized build at the default flags, then an aggressive build that must
# still agree bit for bit with the plain reference loops.
suite native "bash tools/native-ctest.sh native $BUILD/native -DFERROLUNE_SANITIZE=ON -DFERROLUNE_EXTRA_FLAGS="
suite native-fast "bash tools/native-ctest.sh native-fast $BUILD/native-fast -DFERROLUNE_SANITIZE=OFF '-DFERROLUNE_EXTRA_FLAGS=-O3 -march=native -ffp-contract=fast'"
for extra in tools/tests.d/*.sh; do
  [ -e "$extra" ] || continue
  name=$(basename "$extra" .sh)
  [ "$name" = r-cmd-check ] && continue
  suite "$name" "bash $extra"
done

total_pass=0 total_fail=0 total_skip=0
timings=()
declare -A pid_suite=() started=()

finish() {  # $1: suite index, $2: its exit status
  local k=$1 name=${names[$1]} log="$logs/${names[$1]}.log" line p f s
  echo "== $name ($((SECONDS - ${started[$k]}))s)"
  cat "$log"
  timings+=("$(printf '%5ds  %s' $((SECONDS - ${started[$k]})) "$name")")
  # The suite's own line, else (a suite that names itself otherwise) the
  # last line of that form.
  line=$(grep -E "^$name: [0-9]+ passed, [0-9]+ failed" "$log" | tail -1)
  [ -n "$line" ] || line=$(grep -E "^[a-z0-9-]+: [0-9]+ passed, [0-9]+ failed" "$log" | tail -1)
  if [ -z "$line" ]; then
    echo "$name: no result line (exit status $2)"
    total_fail=$((total_fail + 1)); return
  fi
  p=$(echo "$line" | sed -E 's/.*: ([0-9]+) passed.*/\1/')
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) failed.*/\1/')
  s=0
  [[ "$line" =~ ([0-9]+)\ skipped ]] && s=${BASH_REMATCH[1]}
  [ "$s" -gt 0 ] && timings[-1]+="  ($s skipped)"
  total_pass=$((total_pass + p)) total_fail=$((total_fail + f)) total_skip=$((total_skip + s))
}

wait_one() {
  local done_pid status
  wait -n -p done_pid "${!pid_suite[@]}"
  status=$?
  finish "${pid_suite[$done_pid]}" "$status"
  unset "pid_suite[$done_pid]"
}

begin=$SECONDS
for k in "${!names[@]}"; do
  while [ "${#pid_suite[@]}" -ge "$SUITE_JOBS" ]; do wait_one; done
  started[$k]=$SECONDS
  bash -c "${cmds[$k]}" >"$logs/${names[$k]}.log" 2>&1 &
  pid_suite[$!]=$k
done
while [ "${#pid_suite[@]}" -gt 0 ]; do wait_one; done

echo "== time per suite ($SUITE_JOBS side by side, $JOBS jobs each; $((SECONDS - begin))s in all)"
printf '%s\n' "${timings[@]}"
# A skipped test is counted as skipped, never as passed.
if [ "$total_skip" -gt 0 ]; then
  echo "$total_pass passed, $total_fail failed, $total_skip skipped"
else
  echo "$total_pass passed, $total_fail failed"
fi
[ "$total_fail" -eq 0 ]
