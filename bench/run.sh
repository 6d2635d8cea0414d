#!/usr/bin/env bash
# Runs every benchmark step and assembles bench/RESULTS.md.
#
# A step is an executable script bench/steps/NN-name.sh, run in name order
# from the repository root as  bench/steps/NN-name.sh BUILD_DIR FRAGMENT.md;
# it writes its results as markdown to FRAGMENT.md (build/bench/NN-name.md).
# RESULTS.md is a header (machine, date) followed by the fragments in the
# same order. To add benchmarks, add a step.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}/bench
mkdir -p "$BUILD"
rm -f "$BUILD"/*.md

failed=()
for step in bench/steps/*.sh; do
  [ -e "$step" ] || continue
  name=$(basename "$step" .sh)
  echo "== bench step $name"
  if ! bash "$step" "$BUILD" "$BUILD/$name.md"; then
    failed+=("$name")
    printf '## %s\n\nThis step failed; see the output of `make bench`.\n\n' "$name" >"$BUILD/$name.md"
  fi
done

cpu=$(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //' || uname -m)
flags=$(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null | tr ' ' '\n' | grep -xE 'sse2|avx2|fma|avx512f' | tr '\n' ' ' || true)
{
  echo "# Benchmark results"
  echo
  echo "Written by \`make bench\` (bench/run.sh). The figures that count are the ratios,"
  echo "each measured within one run; absolute times depend on the machine and its load."
  echo
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- Machine: $cpu, $(nproc) cores ($flags), $(uname -sr)"
  echo "- Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)"
  echo "- Compiler: $(g++ --version | head -1); $(R --version | head -1)"
  echo "- Commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD -- . ':!bench/RESULTS.md' 2>/dev/null || echo ' (with uncommitted changes)')"
  echo
  for f in "$BUILD"/*.md; do cat "$f"; done
} >bench/RESULTS.md
echo "bench/RESULTS.md written"
[ ${#failed[@]} -eq 0 ] || { echo "failed steps: ${failed[*]}"; exit 1; }
