#!/usr/bin/env bash
# Lists the C and C++ sources that .clang-format governs, one a line: every
# .c/.cc/.cpp/.h/.hpp under src/, inst/include/, tests/, fuzz/, bench/ and
# tools/ (build output left out). Shared by the format suite and make format.
set -uo pipefail
cd "$(dirname "$0")/.."
find src inst/include tests fuzz bench tools \
  \( -path fuzz/build -o -path '*/build' \) -prune -o \
  -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) \
  -print | sort
