#!/usr/bin/env bash
# Planted faults: shows that the checks catch the faults they are there for.
#
#   tools/planted.sh [tools/planted/NN-name.patch ...]    (default: all of them)
#
# Copies the tree as it stands (tracked files and new ones not ignored, edits
# included; never the build outputs) into a scratch directory, and there runs
# every check the patches name on the clean copy, each of which must pass.
# Then, for each patch in turn, applies it to the copy, runs the checks it
# names, and takes it off again. A patch is a `git diff` of the tree; the
# text before its diff says what the fault is and names its checks, one line
# each:
#
#   Fault: 2 (a missed candidate at a block boundary)
#   Check: native REGEX      native tests (ASan+UBSan) whose name matches REGEX
#   Check: tsan REGEX        the same tests under ThreadSanitizer; any report fails
#   Check: fuzz TARGET       the libFuzzer target: each seed and committed corpus
#                            input once, then PLANTED_FUZZ_SECONDS (10) of fuzzing
#   Check: testthat FILE     tests/testthat/FILE against the package installed
#                            (from the copy) into a scratch library
#   Check: cross MODE        tools/cross/run.sh MODE (other CPUs under qemu;
#                            `agreement`: every target's and compiler's digests
#                            and fused multiply-adds, about a minute)
#
# Prints the table "fault | caught by | result" and exits non-zero when a
# check fails on the clean copy, a patch does not apply or build, or a fault
# is caught by nothing. The working tree is never touched: the copy is its
# own git repository (PLANTED_DIR, default build/planted/), and logs are
# kept there under logs/.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
WORK=${PLANTED_DIR:-$ROOT/build/planted}
FUZZ_SECONDS=${PLANTED_FUZZ_SECONDS:-10}
JOBS=${JOBS:-$(n=$(nproc 2>/dev/null || echo 2); [ "$n" -gt 8 ] && n=8; echo "$n")}
export JOBS

if [ $# -gt 0 ]; then
  patches=()
  for p in "$@"; do patches+=("$(cd "$(dirname "$p")" && pwd)/$(basename "$p")"); done
else
  patches=("$ROOT"/tools/planted/*.patch)
fi
[ -e "${patches[0]}" ] || { echo "planted: no patches"; exit 2; }

bash tools/deps.sh --check test cross >&2 || exit 2

mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
tree=$WORK/tree
logs=$WORK/logs
# Builds from an earlier run would look newer than the copy's sources (whose
# times the copy keeps): everything is built afresh.
rm -rf "$tree" "$logs" "$WORK/native" "$WORK/native-tsan" "$WORK/lib" "$WORK"/native*.log
mkdir -p "$tree" "$logs"
# The copy: its own repository, so that git apply and the checks of its
# state never look at the working tree's.
git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$tree"
(cd "$tree" && git init -q && git add -A && git -c user.name=planted -c user.email=planted@localhost \
  -c commit.gpgsign=false commit -qm clean) || { echo "planted: cannot make the scratch copy in $tree"; exit 2; }

# The checks a patch names: "kind argument" per line.
checks_of() { sed -n 's/^Check: *//p' "$1"; }
fault_of() { sed -n 's/^Fault: *\([0-9]*\).*/\1/p' "$1" | head -1; }
slug() { echo "$1" | tr -c 'A-Za-z0-9._-' '_' | sed 's/_*$//'; }

# --- the checks -------------------------------------------------------------
# Each returns 0 when the check passes, 1 when it fails, 2 when it could not
# run (a build that failed): a build broken by a patch is not a catch.

native_build() {  # DIR CMAKE-OPTIONS...
  local dir=$1
  shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$tree/tests/native" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 ||
      return 2
  fi
  cmake --build "$dir" -j "$JOBS" >"$dir.build.log" 2>&1 || return 2
}

run_ctest() {  # DIR REGEX LOG
  local out
  out=$(cd "$1" && ctest -j "$JOBS" -R "$2" --output-on-failure 2>&1)
  local rc=$?
  echo "$out" >"$3"
  if echo "$out" | grep -q "No tests were found"; then echo "planted: no native test matches $2" >>"$3"; return 2; fi
  [ $rc -eq 0 ] && return 0
  # The tests that failed, by name.
  detail=$(echo "$out" | sed -n 's/^[[:space:]]*[0-9]* - \([A-Za-z0-9_.]*\) .*/\1/p' | paste -sd' ' -)
  return 1
}

check_native() {  # REGEX LOG
  native_build "$WORK/native" -DFERROLUNE_SANITIZE=ON || { cp "$WORK/native.build.log" "$2"; return 2; }
  run_ctest "$WORK/native" "$1" "$2"
}

check_tsan() {  # REGEX LOG
  native_build "$WORK/native-tsan" -DFERROLUNE_SANITIZE=OFF -DFERROLUNE_TSAN=ON ||
    { cp "$WORK/native-tsan.build.log" "$2"; return 2; }
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" run_ctest "$WORK/native-tsan" "$1" "$2"
}

# The target's seeds and committed corpus, each input once (the same answer
# on every run), then fuzzing for FUZZ_SECONDS from them.
fuzz_built=""
check_fuzz() {  # TARGET LOG
  local t=$1 log=$2
  if [ "$fuzz_built" != "$state:$t" ]; then
    (cd "$tree" && FUZZ_TARGETS=$t bash tools/fuzz.sh build) >"$log.build" 2>&1 || { cp "$log.build" "$log"; return 2; }
    fuzz_built="$state:$t"
  fi
  local corpus=()
  for d in "$tree/fuzz/seeds/$t" "$tree/fuzz/corpus/$t"; do [ -d "$d" ] && corpus+=("$d"); done
  if ! (cd "$tree/fuzz/build" && "./$t.fuzz" -runs=0 "${corpus[@]}") >"$log" 2>&1; then
    echo "planted: failed on a seed or corpus input" >>"$log"
    detail="on a seed or corpus input: $(grep -m1 -o 'MISMATCH: .*\|ERROR: [A-Za-z]*Sanitizer: [a-z-]*' "$log")"
    return 1
  fi
  (cd "$tree" && FUZZ_TARGETS=$t bash tools/fuzz.sh run "$FUZZ_SECONDS") >>"$log" 2>&1 && return 0
  detail="found in ${FUZZ_SECONDS} s of fuzzing: $(grep -m1 -o 'MISMATCH: .*\|ERROR: [A-Za-z]*Sanitizer: [a-z-]*' "$log")"
  return 1
}

installed=""
check_testthat() {  # FILE LOG
  local file=$1 log=$2
  if [ "$installed" != "$state" ]; then
    mkdir -p "$WORK/lib"
    MAKEFLAGS="-j$JOBS" R CMD INSTALL --preclean --no-test-load --library="$WORK/lib" "$tree" >"$log.install" 2>&1 ||
      { cp "$log.install" "$log"; return 2; }
    installed=$state
  fi
  (cd "$tree/tests/testthat" && R_LIBS="$WORK/lib" R_LIBS_USER=NULL NOT_CRAN=true Rscript -e '
    suppressPackageStartupMessages({ library(testthat); library(Ferrolune) })
    res <- as.data.frame(test_file(commandArgs(TRUE)[1], package = "Ferrolune", load_package = "installed",
                                   reporter = "summary", stop_on_failure = FALSE))
    bad <- res$failed > 0 | res$error
    cat(sprintf("\nfailed: \"%s\"\n", res$test[bad]), sep = "")
    cat(sprintf("\n%d of %d test blocks failed\n", sum(bad), nrow(res)))
    bad <- sum(bad)
    quit(status = if (bad > 0 || nrow(res) == 0) 1L else 0L)' "$file") >"$log" 2>&1 && return 0
  detail=$(sed -n 's/^failed: //p' "$log" | paste -sd' ' -)
  return 1
}

# Other CPUs (tools/cross/run.sh MODE), built under the scratch directory.
check_cross() {  # MODE LOG
  (cd "$tree" && BUILD="$WORK" bash tools/cross/run.sh "$1") >"$2" 2>&1 && return 0
  grep -qE '^cross: .*(did not build|failed on|did not compile)' "$2" && return 2
  detail=$(grep -E '^cross: .*(digests|fused|failed on|did not build)' "$2" | grep -v ' passed, ' | head -3 | paste -sd';' -)
  return 1
}

run_check() {  # KIND ARG LOG
  detail=""
  case "$1" in
    native) check_native "$2" "$3" ;;
    tsan) check_tsan "$2" "$3" ;;
    fuzz) check_fuzz "$2" "$3" ;;
    testthat) check_testthat "$2" "$3" ;;
    cross) check_cross "$2" "$3" ;;
    *) echo "planted: unknown check '$1'" >"$3"; return 2 ;;
  esac
}

# --- the clean copy -----------------------------------------------------------
status=0
all_checks=$(for p in "${patches[@]}"; do checks_of "$p"; done | awk '!seen[$0]++')
state=clean
echo "== the clean copy: every check must pass"
clean_ok=1
while read -r kind arg; do
  [ -n "$kind" ] || continue
  log="$logs/clean-$kind-$(slug "$arg").log"
  run_check "$kind" "$arg" "$log" </dev/null
  rc=$?
  if [ $rc -eq 0 ]; then
    echo "   pass  $kind $arg"
  else
    echo "   FAIL  $kind $arg (log $log)"
    tail -30 "$log"
    clean_ok=0
  fi
done <<<"$all_checks"
if [ $clean_ok -eq 0 ]; then
  echo "planted: a check fails on the clean tree; nothing it says about a fault would count"
  exit 1
fi

# --- each fault ---------------------------------------------------------------
rows=()
for patch in "${patches[@]}"; do
  name=$(basename "$patch" .patch)
  state=$name
  echo "== $name"
  if ! (cd "$tree" && git apply "$patch") 2>"$logs/$name-apply.log"; then
    cat "$logs/$name-apply.log"
    rows+=("$name"$'\t'"$(fault_of "$patch")"$'\t'"(the patch does not apply)"$'\t'ERROR)
    status=1
    continue
  fi
  caught=() broken=0
  while read -r kind arg; do
    [ -n "$kind" ] || continue
    log="$logs/$name-$kind-$(slug "$arg").log"
    run_check "$kind" "$arg" "$log" </dev/null
    case $? in
      0) echo "   missed  $kind $arg" ;;
      1) echo "   CAUGHT  $kind $arg: ${detail:-failed} (log $log)"
         case $kind in
           native | tsan) caught+=("$kind ${detail:-$arg}") ;;
           *) caught+=("$kind $arg${detail:+ ($detail)}") ;;
         esac ;;
      *) echo "   ERROR   $kind $arg: did not build or run (log $log)"; tail -20 "$log"; broken=1 ;;
    esac
  done <<<"$(checks_of "$patch")"
  (cd "$tree" && git apply -R "$patch" && git diff --quiet) ||
    { echo "planted: $name did not come off cleanly"; exit 2; }
  if [ $broken -ne 0 ]; then
    rows+=("$name"$'\t'"$(fault_of "$patch")"$'\t'"(a check did not build or run)"$'\t'ERROR)
    status=1
  elif [ ${#caught[@]} -eq 0 ]; then
    rows+=("$name"$'\t'"$(fault_of "$patch")"$'\t'nothing$'\t'"NOT CAUGHT")
    status=1
  else
    by=$(printf '%s, ' "${caught[@]}")
    rows+=("$name"$'\t'"$(fault_of "$patch")"$'\t'"${by%, }"$'\t'caught)
  fi
done

echo
echo "fault | caught by | result"
echo "----- | --------- | ------"
for r in "${rows[@]}"; do
  IFS=$'\t' read -r name fault by result <<<"$r"
  echo "$name (fault $fault) | $by | $result"
done
echo "(clean copy: every check passed; logs in $logs)"
exit $status
