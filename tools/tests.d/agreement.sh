#!/usr/bin/env bash
# Part of `make test`: this machine's builds agree with the checked-in
# digests of tests/native/fixed_bits.h. tools/cross/print_digests.cpp and
# the core are built by g++ and by clang++ at -O3 on a CPU with fused
# multiply-add (-march=haswell), at -ffp-contract=fast and at the compiler's
# default, and must print those digests; no object may hold a fused
# multiply-add at the default, nor the units that define results at fast
# (tools/cross/run.sh native).
# `make cross` runs the same for aarch64 and s390x under qemu, with the
# native tests and the fuzz targets there.
set -uo pipefail
cd "$(dirname "$0")/../.."
exec bash tools/cross/run.sh native
