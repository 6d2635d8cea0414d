#!/usr/bin/env bash
# Part of `make test`: R CMD check --as-cran on the built tarball (vignette
# included), offline; fails on any ERROR or WARNING and on any NOTE other
# than the expected ones (see tools/check.sh). The testthat suite is left out
# here: make test runs it once, beside this check (tools/testthat-parallel.sh).
set -uo pipefail
cd "$(dirname "$0")/../.."
if ! bash tools/deps.sh --check check >&2; then
  echo "r-cmd-check: 0 passed, 1 failed"
  exit 1
fi
BUILD=${BUILD:-build} bash tools/check.sh --no-tests
