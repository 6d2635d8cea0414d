#!/usr/bin/env bash
# Runs every test suite and ends with one line "N passed, N failed" that sums
# them all. Exits non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
LIB=${FERROLUNE_LIB:-.lib}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

total_pass=0
total_fail=0
total_skip=0
add() { total_pass=$((total_pass + $1)); total_fail=$((total_fail + $2)); total_skip=$((total_skip + ${3:-0})); }

# How long each suite took, shown at the end.
timings=()
started=$SECONDS
mark() { timings+=("$(printf '%5ds  %s' $((SECONDS - started)) "$1")"); started=$SECONDS; }

# A ctest run: "100% tests passed, 0 tests failed out of 57".
run_ctest() {
  local name=$1 dir=$2 flags=$3 sanitize=$4
  echo "== native tests ($name)"
  if ! cmake -S tests/native -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DFERROLUNE_SANITIZE="$sanitize" -DFERROLUNE_EXTRA_FLAGS="$flags" >"$dir.log" 2>&1 ||
     ! cmake --build "$dir" -j "$JOBS" >>"$dir.log" 2>&1; then
    cat "$dir.log"; echo "native build ($name) failed"; add 0 1; return
  fi
  local out
  out=$(cd "$dir" && ctest -j "$JOBS" --output-on-failure 2>&1)
  echo "$out" | grep -E "tests passed|Failed|\*\*\*" || true
  local line total failed
  line=$(echo "$out" | grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" | tail -1)
  if [ -z "$line" ]; then echo "$out"; add 0 1; return; fi
  failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
  total=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
  add $((total - failed)) "$failed"
}

mkdir -p "$BUILD"
# Each suite's output is shown as it runs and kept here to read its counts
# (not through /dev/stderr, which would truncate a log file it points at).
log="$BUILD/suite.log"
# Sanitized build at the default flags, then an aggressive build that must
# still agree bit for bit with the plain reference loops.
run_ctest "ASan+UBSan" "$BUILD/native" "" ON
mark "native tests (ASan+UBSan)"
run_ctest "-O3 -march=native -ffp-contract=fast" "$BUILD/native-fast" "-O3 -march=native -ffp-contract=fast" OFF
mark "native tests (-O3 -march=native -ffp-contract=fast)"

for extra in tools/tests.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $(basename "$extra" .sh)"
  bash "$extra" 2>&1 | tee "$log"
  line=$(grep -E "^[a-z-]+: [0-9]+ passed, [0-9]+ failed" "$log" | tail -1)
  mark "$(basename "$extra" .sh)"
  if [ -z "$line" ]; then add 0 1; continue; fi
  p=$(echo "$line" | sed -E 's/.*: ([0-9]+) passed.*/\1/')
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) failed.*/\1/')
  add "$p" "$f"
done

echo "== R tests (testthat)"
R_LIBS="$PWD/$LIB" Rscript tools/testthat-summary.R tests/testthat 2>&1 | tee "$log"
line=$(grep -E "^testthat: " "$log" | tail -1)
mark "R tests (testthat)"
if [ -z "$line" ]; then
  add 0 1
else
  p=$(echo "$line" | sed -E 's/testthat: ([0-9]+) passed.*/\1/')
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) failed.*/\1/')
  s=$(echo "$line" | sed -E 's/.* ([0-9]+) skipped.*/\1/')
  add "$p" "$f" "$s"
fi

echo "== time per suite"
printf '%s\n' "${timings[@]}"
[ "$total_skip" -gt 0 ] && echo "($total_skip skipped)"
echo "$total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
