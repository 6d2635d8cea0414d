#!/usr/bin/env bash
# make test-native: builds the native tests in BUILD_DIR (AddressSanitizer
# and UBSan, as the first native suite of make test, so the build is shared)
# and runs those matching a GoogleTest filter, all of them when it is empty.
#
#   tools/native-filter.sh BUILD_DIR [FILTER]      e.g. 'SearchJoin.*' or '*Knn*:-*Slow*'
set -uo pipefail
cd "$(dirname "$0")/.."
dir=$1 filter=${2:-*}
mkdir -p "$dir"
if ! cmake -S tests/native -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DFERROLUNE_SANITIZE=ON -DFERROLUNE_EXTRA_FLAGS="" >"$dir.log" 2>&1 ||
   ! cmake --build "$dir" -j "${JOBS:-$(nproc)}" >>"$dir.log" 2>&1; then
  cat "$dir.log"; echo "native build failed (log: $dir.log)"; exit 1
fi
exec "$dir/native_tests" --gtest_filter="$filter"
