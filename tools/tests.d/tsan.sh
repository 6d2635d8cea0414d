#!/usr/bin/env bash
# The native tests under ThreadSanitizer: every source in src/core (the
# thread pool, the pair loops, and whatever else runs on threads there) and
# every test, among them the runs at several thread counts and those stopped
# mid-run by a poll or a failing piece. Any report fails the test it comes
# from. Part of `make test`; `make tsan` runs it alone.
set -uo pipefail
cd "$(dirname "$0")/../.."
dir=${BUILD:-build}/native-tsan
mkdir -p "$dir"
if ! cmake -S tests/native -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROLUNE_SANITIZE=OFF \
      -DFERROLUNE_TSAN=ON >"$dir.log" 2>&1 || ! cmake --build "$dir" -j "${JOBS:-$(nproc)}" >>"$dir.log" 2>&1; then
  cat "$dir.log"
  echo "tsan: 0 passed, 1 failed"
  exit 1
fi
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
out=$(cd "$dir" && ctest -j "${JOBS:-$(nproc)}" --output-on-failure 2>&1)
line=$(echo "$out" | grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" | tail -1)
if [ -z "$line" ]; then
  echo "$out"
  echo "tsan: 0 passed, 1 failed"
  exit 1
fi
echo "$out" | grep -E "Failed|\*\*\*|ThreadSanitizer|SUMMARY" || true
failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
total=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
echo "tsan: $((total - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
