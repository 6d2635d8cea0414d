#!/usr/bin/env bash
# The kernels must never fuse a multiply with the add after it, whatever the
# flags: compiles the kernels (src/core/kernels/) with each compiler at hand, at
# -O3 -march=haswell (which has FMA) -ffp-contract=fast, and looks for fused
# multiply-add instructions in the object. A compile without vector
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
  obj="$out/kernels-$cxx.o"
  if ! "$cxx" -std=gnu++14 -O3 -march=haswell -ffp-contract=fast -Isrc -c src/core/kernels/kernels.cpp -o "$obj" 2>"$obj.log"; then
    cat "$obj.log"; echo "fp-contract: $cxx failed to compile"; fail=$((fail + 1)); continue
  fi
  asm=$(objdump -d --no-show-raw-insn "$obj")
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
