#!/usr/bin/env bash
# The testthat suite against the installed package, one R process per test
# file, JOBS processes at a time, the longest files first (by the times of
# the last run, kept in BUILD/testthat/times; by size the first time). A file
# in a process of its own also keeps gctorture() and the leak counts of one
# file away from every other. Prints each file's result, the output of those
# that failed, and one line "testthat: N passed, N failed, N skipped" summing
# every file; exits non-zero when anything failed.
#
#   tools/testthat-parallel.sh [DIR]
set -uo pipefail
cd "$(dirname "$0")/.."
dir=${1:-tests/testthat}
out=${BUILD:-build}/testthat
jobs=${TESTTHAT_JOBS:-${JOBS:-$(nproc 2>/dev/null || echo 2)}}
mkdir -p "$out"
out=$(cd "$out" && pwd)
times="$out/times"
[ -f "$times" ] || : >"$times"

# Files, longest first: the last run's seconds, else a guess from the size
# (a file never timed goes before those that were).
order() {
  local f name secs
  for f in "$dir"/test-*.R; do
    name=$(basename "$f" .R)
    secs=$(awk -v n="$name" '$1 == n { print $2 }' "$times")
    if [ -n "$secs" ]; then echo "$secs $name"; else echo "$((100000 + $(wc -c <"$f"))) $name"; fi
  done | sort -rn | awk '{ print $2 }'
}

# Each process has a home directory of its own: the tests that check that
# nothing is left in ~ then see only what their file did, not what the
# suites beside them (or anything else on the machine) write there.
run_file() {
  local name=$1 start=$SECONDS
  rm -rf "$OUT/home/$name" && mkdir -p "$OUT/home/$name"
  HOME="$OUT/home/$name" Rscript tools/testthat-summary.R "$DIR" "$name" >"$OUT/$name.log" 2>&1
  echo "$name $((SECONDS - start))" >"$OUT/$name.time"
}
export -f run_file
export DIR=$dir OUT=$out

files=$(order)
rm -f "$out"/*.time "$out"/*.log
# shellcheck disable=SC2086
printf '%s\n' $files | xargs -P "$jobs" -I{} bash -c 'run_file {}'

pass=0 fail=0 skip=0
: >"$times.new"
for name in $files; do
  cat "$out/$name.time" >>"$times.new" 2>/dev/null
  line=$(grep -E "^testthat: [0-9]+ passed" "$out/$name.log" | tail -1)
  secs=$(awk '{ print $2 }' "$out/$name.time" 2>/dev/null)
  if [ -z "$line" ]; then
    cat "$out/$name.log"; echo "$name: no result (log: $out/$name.log)"
    fail=$((fail + 1)); continue
  fi
  p=$(echo "$line" | sed -E 's/testthat: ([0-9]+) passed.*/\1/')
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) failed.*/\1/')
  s=$(echo "$line" | sed -E 's/.* ([0-9]+) skipped.*/\1/')
  pass=$((pass + p)) fail=$((fail + f)) skip=$((skip + s))
  [ "$f" -gt 0 ] && cat "$out/$name.log"
  printf '%4ss  %-28s %s\n' "${secs:-?}" "$name" "${line#testthat: }"
done
mv "$times.new" "$times"
echo "testthat: $pass passed, $fail failed, $skip skipped"
[ "$fail" -eq 0 ]
