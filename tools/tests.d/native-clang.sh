#!/usr/bin/env bash
# The native tests once more, built by clang++ at -O3 -march=native
# -ffp-contract=fast: clang ignores the contraction pragmas at that setting,
# so this shows that the results stay identical to the plain loops all the
# same. Skipped (nothing counted) when clang++ is not installed.
set -uo pipefail
cd "$(dirname "$0")/../.."
dir=${BUILD:-build}/native-clang
if ! command -v clang++ >/dev/null 2>&1; then
  echo "native-clang: clang++ not installed, skipped"
  echo "native-clang: 0 passed, 0 failed"
  exit 0
fi
mkdir -p "$dir"
if ! CXX=clang++ cmake -S tests/native -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DFERROLUNE_SANITIZE=OFF -DFERROLUNE_EXTRA_FLAGS="-O3 -march=native -ffp-contract=fast" \
      >"$dir.log" 2>&1 || ! cmake --build "$dir" -j "${JOBS:-$(nproc)}" >>"$dir.log" 2>&1; then
  cat "$dir.log"
  echo "native-clang: 0 passed, 1 failed"
  exit 0
fi
out=$(cd "$dir" && ctest -j "${JOBS:-$(nproc)}" --output-on-failure 2>&1)
line=$(echo "$out" | grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" | tail -1)
if [ -z "$line" ]; then
  echo "$out"
  echo "native-clang: 0 passed, 1 failed"
  exit 0
fi
echo "$out" | grep -E "Failed|\*\*\*" || true
failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
total=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
echo "native-clang: $((total - failed)) passed, $failed failed"
