#!/usr/bin/env bash
# The native tests once more, built by clang++ at -O3 -march=native
# -ffp-contract=fast: clang ignores the contraction pragmas at that setting,
# so this shows that the results stay identical to the plain loops all the
# same. Fails when clang++ is missing (tools/deps.sh test installs it).
set -uo pipefail
cd "$(dirname "$0")/../.."
if ! command -v clang++ >/dev/null 2>&1; then
  echo "native-clang: clang++ is not installed (make test installs it: tools/deps.sh test)"
  echo "native-clang: 0 passed, 1 failed"
  exit 1
fi
CXX=clang++ bash tools/native-ctest.sh native-clang "${BUILD:-build}/native-clang" \
  -DFERROLUNE_SANITIZE=OFF -DFERROLUNE_EXTRA_FLAGS="-O3 -march=native -ffp-contract=fast"
