#!/usr/bin/env bash
# Builds the native tests (tests/native) with the given CMake options and
# runs them with ctest, ending with one line "NAME: N passed, N failed, N
# skipped";
# exits non-zero when anything failed. Used by the suites in tools/tests.d/.
#
#   tools/native-ctest.sh NAME BUILD_DIR [CMAKE OPTION...]
set -uo pipefail
cd "$(dirname "$0")/.."
name=$1 dir=$2
shift 2
mkdir -p "$dir"
if ! cmake -S tests/native -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.log" 2>&1 ||
   ! cmake --build "$dir" -j "${JOBS:-$(nproc)}" >>"$dir.log" 2>&1; then
  cat "$dir.log"
  echo "$name: 0 passed, 1 failed"
  exit 1
fi
out=$(cd "$dir" && ctest -j "${JOBS:-$(nproc)}" --output-on-failure 2>&1)
counts=$(echo "$out" | bash tools/ctest-counts.sh)
if [ -z "$counts" ]; then
  echo "$out"
  echo "$name: 0 passed, 1 failed"
  exit 1
fi
echo "$out" | grep -E "Failed|\*\*\*|ThreadSanitizer|SUMMARY|\(Skipped\)" || true
read -r passed failed skipped <<<"$counts"
echo "$name: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
