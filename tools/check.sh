#!/usr/bin/env bash
# R CMD build, then R CMD check --as-cran on the tarball, offline (no CRAN,
# no URL checks, no clock server) and with --no-manual when LaTeX is
# missing. Prints "r-cmd-check: N passed, N failed, N skipped": every check
# step that ends OK, or in one of the NOTEs expected here, passes; an ERROR,
# a WARNING or any other NOTE fails; a step that says SKIPPED is skipped.
# Exits non-zero when anything failed.
#
# Expected NOTEs:
#  - CRAN incoming feasibility: "New submission" and the maintainer line,
#    which an offline check always gives.
#  - Installed package size, only while the package without its debugging
#    information stays under R's 5 MB: R's own compiler flags carry -g, which
#    makes libs/ several times larger than the code in it.
#
# tools/check.sh --no-tests leaves out the testthat suite (make test runs it
# once, beside this check, in tools/testthat-parallel.sh); make check runs it.
# tools/check.sh --parse LOG only reads an existing 00check.log.
set -uo pipefail
cd "$(dirname "$0")/.."
out=${BUILD:-build}/check
src=$PWD

manual=()
command -v pdflatex >/dev/null 2>&1 || manual=(--no-manual)
tests=()
if [ "${1:-}" = "--no-tests" ]; then tests=(--no-tests); shift; fi
# The package's objects compiled in parallel by both installs (the one that
# builds the vignette and the checked one).
export MAKEFLAGS="-j${JOBS:-$(nproc 2>/dev/null || echo 2)}"

export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_CRAN_INCOMING_USE_ASPELL_=false
export _R_CHECK_SYSTEM_CLOCK_=0
export _R_CHECK_FORCE_SUGGESTS_=false
export _R_CHECK_TESTS_NLINES_=0

if [ "${1:-}" = "--parse" ]; then
  log=$2
else
  rm -rf "$out" && mkdir -p "$out"
  ( cd "$out" && R CMD build "$src" >build.log 2>&1 ) || {
    cat "$out/build.log"; echo "r-cmd-check: 0 passed, 1 failed"; exit 1; }
  tarball=$(ls "$out"/Ferrolune_*.tar.gz | head -1)
  ( cd "$out" && R CMD check --as-cran "${manual[@]}" "${tests[@]+"${tests[@]}"}" "$(basename "$tarball")" >check.log 2>&1 )
  log="$out/Ferrolune.Rcheck/00check.log"
fi
if [ ! -f "$log" ]; then cat "$out/check.log"; echo "r-cmd-check: 0 passed, 1 failed"; exit 1; fi

pass=0 fail=0 skip=0
expected_note() {
  # $1: the check line; $2: the text of its NOTE
  case "$1" in
    *"checking CRAN incoming feasibility"*)
      # Only the lines an offline new submission always has.
      ! grep -vqE '^(Maintainer: |New submission|$)' <<<"$2" ;;
    *"checking installed package size"*) [ "$(size_without_debug)" -lt $((5 * 1024 * 1024)) ] ;;
    *) return 1 ;;
  esac
}
size_without_debug() {
  # Bytes of the installed package, with each shared object counted as
  # strip --strip-debug leaves it.
  local dir total=0 so stripped
  dir="$(dirname "$log")/Ferrolune"
  [ -d "$dir" ] && command -v strip >/dev/null || { echo $((1 << 40)); return; }
  total=$(find "$dir" -type f ! -name '*.so' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  stripped=$(mktemp)
  for so in "$dir"/libs/*.so; do
    [ -f "$so" ] || continue
    strip --strip-debug -o "$stripped" "$so" && total=$((total + $(stat -c %s "$stripped")))
  done
  rm -f "$stripped"
  echo "$total"
}
# Walk the log: a step is a line "* checking ... RESULT", with the text up
# to the next "* " line.
step="" body="" result=""
finish_step() {
  [ -n "$step" ] || return 0
  case "$result" in
    OK|"") pass=$((pass + 1)) ;;
    NOTE)
      if expected_note "$step" "$body"; then pass=$((pass + 1)); else
        fail=$((fail + 1)); echo "unexpected NOTE: $step"; echo "$body"; fi ;;
    WARNING|ERROR) fail=$((fail + 1)); echo "$result: $step"; echo "$body" ;;
    SKIPPED)
      # The tests left out by --no-tests run beside the check (make test);
      # any other step skipped is counted as skipped.
      if [[ ${#tests[@]} -gt 0 && "$step" == *"checking tests"* ]]; then :; else skip=$((skip + 1)); fi ;;
    *) pass=$((pass + 1)) ;;
  esac
}
while IFS= read -r line; do
  if [[ "$line" == "* "* ]]; then
    finish_step
    step="$line" body="" result=""
    if [[ "$line" =~ \ (OK|NOTE|WARNING|ERROR|SKIPPED)$ ]]; then result=${BASH_REMATCH[1]}
    elif [[ "$line" == *"checking"* ]]; then result="" ; else step=""; fi
  else
    body+="$line"$'\n'
    # A result may come on a later line (after the test output, say).
    if [[ "$line" =~ ^\ *(OK|NOTE|WARNING|ERROR)$ ]] && [ -z "$result" ]; then result=${BASH_REMATCH[1]}; fi
    if [[ "$line" =~ ^\ *(ERROR|WARNING)$ ]]; then result=${BASH_REMATCH[1]}; fi
  fi
done <"$log"
finish_step
status_line=$(grep -E "^Status: " "$log" | tail -1)
echo "R CMD check --as-cran ${manual[*]} ${tests[*]+"${tests[*]}"}: ${status_line:-no status} (log: $log)"
if [ -z "$status_line" ]; then fail=$((fail + 1)); fi
echo "r-cmd-check: $pass passed, $fail failed, $skip skipped"
[ "$fail" -eq 0 ]
