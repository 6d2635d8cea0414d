#!/usr/bin/env bash
# The byte-measure kernels beside their plain loops, every kernel table this
# CPU runs side by side, the dct scan against its floors (bench/floor.c) and
# rd per pair against the no-FMA bound of the widest unit (Google Benchmark).
set -euo pipefail
build=$1 out=$2
cmake -S bench -B "$build/kernels" -DCMAKE_BUILD_TYPE=Release >"$build/kernels.log" 2>&1
cmake --build "$build/kernels" -j "${JOBS:-$(nproc)}" >>"$build/kernels.log" 2>&1 ||
  { cat "$build/kernels.log"; exit 1; }
"$build/kernels/kernels_bench" "$out" --benchmark_color=false
