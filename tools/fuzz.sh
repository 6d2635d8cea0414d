#!/usr/bin/env bash
# Builds and runs the fuzz targets in fuzz/ (libFuzzer, clang, AddressSanitizer
# and UBSan), each against the plain references of the oracle (tests/oracle/reference.h).
#
#   tools/fuzz.sh build            build every target into fuzz/build/
#   tools/fuzz.sh check SECONDS    run each target for SECONDS on the seeds and
#                                  the corpus; the repository is left as it is
#   tools/fuzz.sh grow SECONDS     the same, then fold what the runs found into
#                                  fuzz/corpus/<target>/, minimised (-merge=1)
#   tools/fuzz.sh run SECONDS      check, with the targets already built
#
# The code fuzzed is every source in src/core and src/native_api (no R); the
# kernel targets check every kernel table this CPU runs. FUZZ_TARGETS limits
# the run to the targets it names. FUZZ_CXXFLAGS adds
# compile flags (for instance -DFERROLUNE_PORTABLE_KERNELS, which leaves only
# the portable table).
#
# Ends with one line "fuzz: N passed, N failed" (one per target) and exits
# non-zero when a target found a fault or did not build. A failing input is
# kept as fuzz/build/<target>/crash-*; replay it with
#   fuzz/build/<target>.fuzz fuzz/build/<target>/crash-...
set -uo pipefail
cd "$(dirname "$0")/.."
CXX=${FUZZ_CXX:-clang++}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
OUT=fuzz/build
SAN="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# Plain rounding everywhere, as the kernels and the references are defined.
CXXFLAGS="-std=c++17 -O1 -g -ffp-contract=off -Wall -Wextra ${FUZZ_CXXFLAGS:-}"

# FUZZ_TARGETS (names, blank-separated) builds and runs only those.
targets() {
  if [ -n "${FUZZ_TARGETS:-}" ]; then
    printf '%s\n' $FUZZ_TARGETS
  else
    for f in fuzz/*.cpp; do basename "$f" .cpp; done
  fi
}

# The R-free layers of the module: the core and the exported functions.
kernel_sources() { find src/core src/native_api -name '*.cpp' | sort; }

build() {
  mkdir -p "$OUT/obj"
  local objs=() src obj ok=0 pids=() t
  # The objects JOBS at a time, then every target at once.
  for src in $(kernel_sources); do
    obj="$OUT/obj/$(echo "${src#src/}" | tr / _ | sed "s/\.cpp$//").o"
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || ok=1; done
    # shellcheck disable=SC2086
    $CXX $CXXFLAGS $SAN -fsanitize=fuzzer-no-link -Isrc -Iinst/include -Itests -c "$src" -o "$obj" &
    pids+=($!)
    objs+=("$obj")
  done
  for t in "${pids[@]}"; do wait "$t" || ok=1; done
  [ $ok -eq 0 ] || return 1
  pids=()
  for t in $(targets); do
    # shellcheck disable=SC2086
    $CXX $CXXFLAGS $SAN -fsanitize=fuzzer -Isrc -Iinst/include -Itests "fuzz/$t.cpp" "${objs[@]}" -o "$OUT/$t.fuzz" &
    pids+=($!)
  done
  for t in "${pids[@]}"; do wait "$t" || ok=1; done
  return $ok
}

# The correlation costs N^2: longer inputs would only slow the search. An
# archive's segment file holds tables of a few kB even for a few members.
max_len() { case "$1" in crosscorr|measures) echo 600 ;; archive_*) echo 65536 ;; *) echo 4096 ;; esac; }

run_one() {
  local t=$1 seconds=$2 work="$OUT/$1"
  rm -rf "$work" && mkdir -p "$work/new" "fuzz/corpus/$t" "fuzz/seeds/$t"
  (cd "$work" && "../$t.fuzz" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=120 \
      -use_value_profile=1 -print_final_stats=1 new "../../seeds/$t" "../../corpus/$t") >"$work/log" 2>&1
}

run_all() {
  local seconds=$1 mode=$2 pass=0 fail=0 t
  export -f run_one max_len
  export OUT
  targets | xargs -P "$JOBS" -I{} bash -c "run_one {} $seconds" || true
  for t in $(targets); do
    local log="$OUT/$t/log" runs
    runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')
    if grep -qE 'Done [0-9]+ runs' "$log" && ! grep -qE 'ERROR|MISMATCH|runtime error' "$log"; then
      pass=$((pass + 1))
      echo "fuzz $t: ${runs:-?} executions, passed"
      if [ "$mode" = grow ]; then
        rm -rf "$OUT/$t/merged" && mkdir -p "$OUT/$t/merged"
        "$OUT/$t.fuzz" -merge=1 -max_len="$(max_len "$t")" "$OUT/$t/merged" "fuzz/corpus/$t" \
          "$OUT/$t/new" >"$OUT/$t/merge.log" 2>&1 &&
          rm -rf "fuzz/corpus/$t" && mv "$OUT/$t/merged" "fuzz/corpus/$t"
        echo "fuzz $t: corpus now $(ls "fuzz/corpus/$t" | wc -l) inputs"
      fi
    else
      fail=$((fail + 1))
      echo "fuzz $t: FAILED after ${runs:-?} executions; log $log:"
      grep -E -A 30 'ERROR|MISMATCH|runtime error' "$log" | head -60
    fi
  done
  echo "fuzz: $pass passed, $fail failed"
  [ "$fail" -eq 0 ]
}

case "${1:-}" in
  build) build ;;
  check | grow)
    if ! build; then
      echo "fuzz: 0 passed, $(targets | wc -l) failed"
      exit 1
    fi
    run_all "${2:-60}" "$1" ;;
  run) run_all "${2:-60}" check ;;
  *) echo "usage: tools/fuzz.sh build | check SECONDS | grow SECONDS | run SECONDS" >&2; exit 2 ;;
esac
