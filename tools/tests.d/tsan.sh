#!/usr/bin/env bash
# The native tests under ThreadSanitizer: every source in src/core (the
# fork-join runs, the pair loops, and whatever else runs on threads there) and
# every test, among them the runs at several thread counts and those stopped
# mid-run by a poll or a failing piece. Any report fails the test it comes
# from. Part of `make test`; `make tsan` runs it alone.
set -uo pipefail
cd "$(dirname "$0")/../.."
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
exec bash tools/native-ctest.sh tsan "${BUILD:-build}/native-tsan" \
  -DFERROLUNE_SANITIZE=OFF -DFERROLUNE_TSAN=ON
