#!/usr/bin/env bash
# Part of `make test`: every planted fault in tools/planted/ still applies to
# the tree as it stands (git apply --check; nothing is changed). A change to
# the code a patch plants its fault in must bring the patch along, or `make
# planted` (which applies each and runs the checks that should catch it)
# goes stale unseen.
set -uo pipefail
cd "$(dirname "$0")/../.."
pass=0 fail=0
for p in tools/planted/*.patch; do
  if out=$(git apply --check "$p" 2>&1); then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "planted-apply: $p no longer applies (remake it: tools/planted/README.md):"
    echo "$out" | head -5
  fi
done
echo "planted-apply: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
