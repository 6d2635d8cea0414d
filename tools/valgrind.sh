#!/usr/bin/env bash
# Runs the R test suite under valgrind (memcheck) and fails on any invalid
# read or write, use of an uninitialised value, bad free or definite leak
# whose stack has a frame in the package's own library. R itself keeps
# reachable blocks and has a few known reports of its own; those are left out
# by keeping only reports that pass through Ferrolune.so.
#
# The slow suites run smaller here (fewer random calls, a coarser gctorture
# step); the 2 GiB allocation test is skipped.
set -uo pipefail
cd "$(dirname "$0")/.."
OUT=${VALGRIND_OUT:-build/valgrind}
rm -rf "$OUT" && mkdir -p "$OUT"

export FERROLUNE_SKIP_HUGE=1
export FERROLUNE_HOSTILE_CALLS=${FERROLUNE_HOSTILE_CALLS:-400}
export FERROLUNE_LEAK_ROUNDS=${FERROLUNE_LEAK_ROUNDS:-5}
export FERROLUNE_GCTORTURE_STEP=${FERROLUNE_GCTORTURE_STEP:-50}

R -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
      --errors-for-leak-kinds=definite --num-callers=50 --track-origins=yes \
      --log-file=$OUT/memcheck.%p.log" \
  --vanilla --no-echo -f tools/testthat-summary.R --args tests/testthat 2>&1 | tee "$OUT/r.log" | tail -20
status=${PIPESTATUS[0]}

# A frame of the package's code: named by its source file when the library
# has debugging information, by the library itself otherwise.
ours="Ferrolune\\.so"
for f in src/*.cpp src/*.h; do ours="$ours|[(]$(basename "$f" | sed 's/[.]/\\./g'):[0-9]+[)]"; done

# One report per block of lines between blank "==PID==" lines; keep the
# error and definite-leak reports with a frame of ours.
OURS=$ours awk -v out="$OUT/ferrolune-reports.txt" '
  function flush() {
    if (block != "" && block ~ ENVIRON["OURS"] &&
        block ~ /Invalid (read|write|free)|uninitialised|Mismatched free|overlap|definitely lost/) {
      print block > out; n++
    }
    block = ""
  }
  /^==[0-9]+== *$/ { flush(); next }
  { block = block $0 "\n" }
  END { flush(); print n + 0 }
' "$OUT"/memcheck.*.log >"$OUT/count"
reports=$(cat "$OUT/count")
echo "valgrind: $reports report(s) from Ferrolune.so (logs in $OUT/)"
if [ "$reports" -gt 0 ]; then
  # The kinds of report, then the first ones in full.
  grep -hE '^==[0-9]+== [A-Z0-9]' "$OUT/ferrolune-reports.txt" | sed -E 's/^==[0-9]+== //; s/0x[0-9A-F]+/ADDR/g; s/[0-9,]+ bytes in [0-9,]+ blocks/N bytes/; s/ loss record.*//' |
    sort | uniq -c | sort -rn | head -10
  grep -m1 -B1 -A25 -E 'Invalid (read|write)' "$OUT/ferrolune-reports.txt" || head -60 "$OUT/ferrolune-reports.txt"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "valgrind: the R test suite failed under valgrind"
  exit 1
fi
