#!/usr/bin/env bash
# Reads ctest's output on standard input and prints "PASSED FAILED SKIPPED"
# (nothing when ctest printed no summary). ctest counts a skipped test
# (GTEST_SKIP) as one that did not fail; here it is counted as skipped, not
# passed. Shared by tools/native-ctest.sh and tools/cross/run.sh.
set -uo pipefail
out=$(cat)
line=$(echo "$out" | grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" | tail -1)
[ -n "$line" ] || exit 0
failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
total=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
skipped=$(echo "$out" | grep -cE '^[[:space:]]*[0-9]+ - .*\((Skipped|Disabled)\)[[:space:]]*$' || true)
echo "$((total - failed - skipped)) $failed $skipped"
