#!/usr/bin/env bash
# The core must never fuse a multiply with the add after it, whatever the
# flags: compiles every core file that does floating arithmetic (those that
# include core/fp_contract.h: every kernel file with a cross-correlation, the
# measures and the pair loops) with each compiler at hand, at -O3
# -march=haswell (which has FMA) -ffp-contract=fast, and looks for fused
# multiply-add instructions in the objects. A compile without vector
# multiplies would prove nothing, so those are required to be there.
set -uo pipefail
cd "$(dirname "$0")/../.."
pass=0 fail=0
out=${BUILD:-build}/fp-contract
mkdir -p "$out"
case "$(uname -m)" in
  x86_64) ;;
  *) echo "fp-contract: not an x86-64 machine, nothing checked"; echo "fp-contract: 0 passed, 0 failed"; exit 0 ;;
esac
for cxx in g++ clang++; do
  command -v "$cxx" >/dev/null 2>&1 || { echo "fp-contract: $cxx not installed, skipped"; continue; }
  asm="" broken=0
  for src in $(grep -rl --include='*.cpp' '#include "core/fp_contract.h"' src/core | sort); do
    obj="$out/$(echo "${src#src/}" | tr / _ | sed 's/\.cpp$//')-$cxx.o"
    if ! "$cxx" -std=gnu++14 -O3 -march=haswell -ffp-contract=fast -Isrc -c "$src" -o "$obj" 2>"$obj.log"; then
      cat "$obj.log"; echo "fp-contract: $cxx failed to compile $src"; broken=1; continue
    fi
    asm+=$(objdump -d --no-show-raw-insn "$obj")$'\n'
  done
  if [ "$broken" -ne 0 ]; then fail=$((fail + 1)); continue; fi
  fused=$(grep -cE 'vf(n)?m(add|sub)[0-9]' <<<"$asm" || true)
  muls=$(grep -cE 'vmulpd|vmulsd|mulpd|mulsd' <<<"$asm" || true)
  if [ "$fused" -eq 0 ] && [ "$muls" -gt 0 ]; then
    pass=$((pass + 1))
  else
    echo "fp-contract: $cxx emitted $fused fused multiply-add instruction(s) ($muls multiplies)"
    fail=$((fail + 1))
  fi
done
echo "fp-contract: $pass passed, $fail failed"
