#!/usr/bin/env bash
# Part of `make test`: every C and C++ source (tools/format-files.sh) is as
# clang-format (Debian 12's, version 14) writes it under the root
# .clang-format. One pass or fail per file; a failing file is named with the
# first lines that would change. `make format` rewrites them in place.
set -uo pipefail
cd "$(dirname "$0")/../.."
if ! bash tools/deps.sh --check format >&2; then echo "format: 0 passed, 1 failed"; exit 1; fi
echo "format: $(clang-format --version)"
pass=0 fail=0
while IFS= read -r f; do
  if diff -q "$f" <(clang-format --style=file "$f") >/dev/null; then
    pass=$((pass + 1))
  else
    fail=$((fail + 1))
    echo "format: $f differs from clang-format's output (make format rewrites it):"
    diff -u "$f" <(clang-format --style=file "$f") | sed -n '3,12p'
  fi
done < <(bash tools/format-files.sh)
echo "format: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
