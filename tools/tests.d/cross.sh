#!/usr/bin/env bash
# Other CPUs under qemu user emulation: the native tests on aarch64 (ASan and
# UBSan) and s390x (UBSan, big-endian), less the slowest few, and the same
# digests from every target and compiler at -O3 -ffp-contract=fast (see
# tools/cross/run.sh; `make cross` runs all of it, fuzz targets too).
set -uo pipefail
cd "$(dirname "$0")/../.."
exec bash tools/cross/run.sh suite
