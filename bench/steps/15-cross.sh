#!/usr/bin/env bash
# The kernels on aarch64: the portable table beside the NEON one, per kernel,
# cross-built (g++ -O2, as R builds the package) and run under qemu-aarch64.
# Emulated: the times are those of qemu translating aarch64 code on this
# machine, not of an aarch64 CPU; the ratios say how much less work the
# NEON loops are, not how much faster an aarch64 CPU runs them. Skipped,
# with a note in the results, where the cross compiler or qemu is missing
# (make cross installs them).
set -euo pipefail
build=$1 out=$2
if ! command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 || ! command -v qemu-aarch64 >/dev/null 2>&1; then
  printf '## Kernels on aarch64 (emulated)\n\nNot measured: aarch64-linux-gnu-g++ or qemu-aarch64 is not installed (run `make cross` once, as root).\n\n' >"$out"
  exit 0
fi
mkdir -p "$build/cross"
aarch64-linux-gnu-g++ -std=gnu++17 -O2 -Isrc -pthread tools/cross/bench_kernels.cpp \
  $(find src/core -name '*.cpp' | sort) -o "$build/cross/bench_kernels_aarch64"
{
  echo "## Kernels on aarch64, measured under emulation (qemu-aarch64)"
  echo
  echo "EMULATED: qemu-aarch64 user emulation on this x86-64 machine ($(qemu-aarch64 --version | head -1))."
  echo "Nanoseconds per call, best of five rounds, g++ $(aarch64-linux-gnu-g++ -dumpversion) -O2;"
  echo "the times are qemu's, not an aarch64 CPU's, so only the last column means"
  echo "much: how many times less work the NEON table does than the portable one."
  echo
  qemu-aarch64 -L /usr/aarch64-linux-gnu "$build/cross/bench_kernels_aarch64"
  echo
} >"$out"
cat "$out"
