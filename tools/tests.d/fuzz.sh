#!/usr/bin/env bash
# Part of `make test`: a short, bounded run of every fuzz target over its
# seeds and corpus (FUZZ_TEST_SECONDS each, 5 by default). `make fuzz` runs
# them for longer and grows the corpus.
set -uo pipefail
cd "$(dirname "$0")/../.."
if ! bash tools/deps.sh --check fuzz >&2; then
  echo "fuzz: 0 passed, 1 failed"
  exit 1
fi
exec bash tools/fuzz.sh check "${FUZZ_TEST_SECONDS:-5}"
