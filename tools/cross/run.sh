#!/usr/bin/env bash
# Other CPUs, with Debian's cross compilers and qemu user emulation:
#
#   tools/cross/run.sh suite   the part of `make test` (tools/tests.d/cross.sh)
#   tools/cross/run.sh full    `make cross`: the suite with every native
#                              test, the native tests built by clang++ at
#                              -O3 -ffp-contract=fast (-mcpu=neoverse-n1,
#                              -march=z14) too, and every fuzz target
#                              replaying its seeds and corpus on aarch64
#   tools/cross/run.sh agreement
#                              the agreement check alone (below), without
#                              the emulated native tests (`make planted`'s
#                              check `cross agreement`)
#
# The suite:
#   - the native tests (tests/native) cross-built by g++ for aarch64 with
#     ASan and UBSan, and for s390x (big-endian) with UBSan, run under
#     qemu-aarch64 and qemu-s390x, less the slowest few ($SLOW_TESTS);
#   - the agreement check: tools/cross/print_digests.cpp built for x86-64,
#     aarch64 and s390x with g++ and clang++ at -O3 -ffp-contract=fast (on
#     CPUs that have fused multiply-add: haswell, neoverse-n1, z14) must
#     print the checked-in digests of tests/native/fixed_bits.h; and the
#     objects of every source that includes core/fp_contract.h must hold no
#     fused multiply-add instruction (while holding multiplies).
# What is missing (cross compilers, qemu-user, clang, googletest's sources)
# is installed from Debian when running as root. Only when a toolchain
# truly cannot be installed does this print a line saying so and count
# nothing. Ends with "cross: N passed, N failed"; exits non-zero on a
# failure.
set -uo pipefail
cd "$(dirname "$0")/../.."
MODE=${1:-suite}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
OUT=${BUILD:-build}/cross
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
pass=0 fail=0
ok() { pass=$((pass + $1)); }
bad() { fail=$((fail + $1)); }
finish() {
  echo "cross: $pass passed, $fail failed"
  [ "$fail" -eq 0 ]
  exit
}

# --- Tools ------------------------------------------------------------------
need=()
want() { command -v "$1" >/dev/null 2>&1 || need+=("$2"); }
want aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
want s390x-linux-gnu-g++ g++-s390x-linux-gnu
want qemu-aarch64 qemu-user
want qemu-s390x qemu-user
want clang++ clang
want cmake cmake
want g++ g++
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "cross: installing from Debian: ${need[*]}"
    stamp=/tmp/.ferrolune-apt-updated
    if [ ! -e "$stamp" ]; then
      DEBIAN_FRONTEND=noninteractive apt-get update -qq && touch "$stamp"
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" \
      >"$OUT/apt.log" 2>&1 || cat "$OUT/apt.log"
  fi
  missing=()
  for cmd in aarch64-linux-gnu-g++ s390x-linux-gnu-g++ qemu-aarch64 qemu-s390x clang++ cmake g++; do
    command -v "$cmd" >/dev/null 2>&1 || missing+=("$cmd")
  done
  [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(/usr/src/googletest)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "cross: skipped, nothing checked: ${missing[*]} missing and not installable here" \
      "(as root: apt-get install ${need[*]})"
    finish
  fi
fi

# Leak checking needs ptrace, which qemu user emulation does not offer.
export ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

sysroot() { echo "/usr/$1-linux-gnu"; }

# Tests that take most of the time under emulation (left out by the suite).
SLOW_TESTS='LongDigests|ManyPieces|StopMidRun|FewQueriesOverManyTargets|NoPieceRunsPastItsBudget|WholeSelfJoinsBlockByBlock|ArchiveSearch|CopiesOfOneCodeAreGrouped|ShiftedCopiesAndConstantDigests|RdCutIntoRanges'

# A build is named KEY (its directory under build/cross), for target ARCH
# (aarch64, s390x) with compiler CC (gcc or clang).

# A CMake toolchain file for build $1 (target $2, compiler $3), its tests
# run under qemu.
toolchain() {
  local key=$1 arch=$2 cc=$3 file="$OUT/$1/toolchain.cmake"
  mkdir -p "$OUT/$key"
  {
    echo "set(CMAKE_SYSTEM_NAME Linux)"
    echo "set(CMAKE_SYSTEM_PROCESSOR $arch)"
    if [ "$cc" = clang ]; then
      echo "set(CMAKE_C_COMPILER clang)"
      echo "set(CMAKE_C_COMPILER_TARGET $arch-linux-gnu)"
      echo "set(CMAKE_CXX_COMPILER clang++)"
      echo "set(CMAKE_CXX_COMPILER_TARGET $arch-linux-gnu)"
    else
      echo "set(CMAKE_C_COMPILER $arch-linux-gnu-gcc)"
      echo "set(CMAKE_CXX_COMPILER $arch-linux-gnu-g++)"
    fi
    echo "set(CMAKE_FIND_ROOT_PATH $(sysroot "$arch") $OUT/$key/gtest)"
    echo "set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)"
    echo "set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)"
    echo "set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)"
    echo "set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)"
    echo "set(CMAKE_CROSSCOMPILING_EMULATOR qemu-$arch;-L;$(sysroot "$arch"))"
  } >"$file"
  echo "$file"
}

# GoogleTest from Debian's sources, built once per build with its compiler
# and flags ($4).
gtest_for() {
  local key=$1 arch=$2 cc=$3 flags=$4 prefix="$OUT/$1/gtest"
  [ -f "$prefix/.built" ] && [ "$(cat "$prefix/.built")" = "$flags" ] && return 0
  rm -rf "$prefix" "$OUT/$key/gtest-build"
  cmake -S /usr/src/googletest -B "$OUT/$key/gtest-build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$(toolchain "$key" "$arch" "$cc")" -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_CXX_FLAGS="$flags" >"$OUT/$key/gtest.log" 2>&1 &&
    cmake --build "$OUT/$key/gtest-build" -j "$JOBS" >>"$OUT/$key/gtest.log" 2>&1 &&
    cmake --install "$OUT/$key/gtest-build" >>"$OUT/$key/gtest.log" 2>&1 &&
    echo "$flags" >"$prefix/.built" && return 0
  cat "$OUT/$key/gtest.log"
  return 1
}

# The native tests of build KEY, ARCH, CC with compile and link flags FLAGS
# (sanitizers) and compile flags EXTRA for the core and the tests (after
# the build type's), described as LABEL.
native_tests() {
  local key=$1 arch=$2 cc=$3 flags=$4 extra=$5 label=$6
  echo "== cross: native tests on $arch ($label), under qemu-$arch"
  if ! gtest_for "$key" "$arch" "$cc" "$flags"; then
    echo "cross: GoogleTest did not build for $key"
    bad 1
    return
  fi
  local dir="$OUT/$key/native" log="$OUT/$key/native.log"
  if ! cmake -S tests/native -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$(toolchain "$key" "$arch" "$cc")" \
        -DGTest_DIR="$OUT/$key/gtest/lib/cmake/GTest" -DFERROLUNE_SANITIZE=OFF \
        -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
        -DFERROLUNE_EXTRA_FLAGS="$extra" >"$log" 2>&1 ||
     ! cmake --build "$dir" -j "$JOBS" >>"$log" 2>&1; then
    cat "$log"
    echo "cross: the native tests did not build for $key"
    bad 1
    return
  fi
  # The suite leaves out the slowest tests under emulation (long digests,
  # many pieces), which make cross runs.
  local skip=()
  [ "$MODE" = suite ] && skip=(-E "$SLOW_TESTS")
  local out line total failed
  out=$(cd "$dir" && ctest -j "$JOBS" --output-on-failure "${skip[@]}" 2>&1)
  line=$(echo "$out" | grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" | tail -1)
  if [ -z "$line" ]; then
    echo "$out"
    bad 1
    return
  fi
  echo "$out" | grep -E "Failed|\*\*\*|runtime error|ERROR: AddressSanitizer" || true
  failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
  total=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
  echo "native-$key: $((total - failed)) passed, $failed failed${skip[*]:+ (slowest left out: $SLOW_TESTS)}"
  ok $((total - failed))
  bad "$failed"
}

# --- The agreement check -----------------------------------------------------
# Config: name, compiler command, target flags, arch (for qemu and objdump).
configs=(
  "x86_64-g++|g++|-march=haswell|x86_64"
  "x86_64-clang++|clang++|-march=haswell|x86_64"
  "aarch64-g++|aarch64-linux-gnu-g++|-mcpu=neoverse-n1|aarch64"
  "aarch64-clang++|clang++ --target=aarch64-linux-gnu|-mcpu=neoverse-n1|aarch64"
  "s390x-g++|s390x-linux-gnu-g++|-march=z14|s390x"
  "s390x-clang++|clang++ --target=s390x-linux-gnu|-march=z14|s390x"
)
core_sources() { find src/core -name '*.cpp' | sort; }
fused_pattern() {
  case "$1" in
    x86_64) echo '^vf(n)?m(add|sub)' ;;
    aarch64) echo '^f(n)?m(la|ls|add|sub)$' ;;
    s390x) echo '^(madb|madbr|msdb|msdbr|maeb|maebr|mseb|msebr|wfn?m[as][dsx]b|vfn?m[as][ds]b)$' ;;
  esac
}
mul_pattern() {
  case "$1" in
    x86_64) echo '^v?mul[ps]d$' ;;
    aarch64) echo '^fmul$' ;;
    s390x) echo '^(mdbr|mdb|vfmdb|wfmdb)$' ;;
  esac
}
objdump_for() { case "$1" in x86_64) echo objdump ;; *) echo "$1-linux-gnu-objdump" ;; esac; }
run_on() {
  case "$1" in x86_64) shift; "$@" ;; *) local a=$1; shift; "qemu-$a" -L "$(sysroot "$a")" "$@" ;; esac
}

compile_one() {  # dir, compiler command, flags, source
  local dir=$1 cxx=$2 flags=$3 src=$4 obj
  obj="$dir/$(echo "$src" | tr / _ | sed 's/\.cpp$//').o"
  # shellcheck disable=SC2086
  $cxx -std=gnu++17 -O3 -ffp-contract=fast $flags -Wall -Wextra -Isrc -Itests -c "$src" -o "$obj" \
    2>"$obj.log" || { cat "$obj.log"; echo "cross: $cxx failed on $src"; return 1; }
}
export -f compile_one

agreement() {
  echo "== cross: the same digests from every target and compiler (-O3 -ffp-contract=fast)"
  local jobs=() c
  for c in "${configs[@]}"; do
    IFS='|' read -r name cxx flags arch <<<"$c"
    local dir="$OUT/agree/$name"
    rm -rf "$dir" && mkdir -p "$dir"
    for src in $(core_sources) tools/cross/print_digests.cpp; do jobs+=("$dir|$cxx|$flags|$src"); done
  done
  printf '%s\n' "${jobs[@]}" |
    xargs -P "$JOBS" -I{} bash -c 'IFS="|" read -r d c f s <<<"{}"; compile_one "$d" "$c" "$f" "$s"' ||
    echo "cross: some objects did not compile (see above)"
  for c in "${configs[@]}"; do
    IFS='|' read -r name cxx flags arch <<<"$c"
    local dir="$OUT/agree/$name"
    # shellcheck disable=SC2086
    if ! $cxx $flags -pthread "$dir"/*.o -o "$dir/print_digests" 2>"$dir/link.log"; then
      cat "$dir/link.log"; echo "cross: $name did not build"; bad 2; continue
    fi
    if run_on "$arch" "$dir/print_digests" >"$dir/digests.txt" 2>&1; then
      echo "$name: $(awk '{print $NF}' "$dir/digests.txt" | sort -u | tr '\n' ' ')(as checked in)"
      ok 1
    else
      echo "cross: $name prints other digests than those checked in:"
      cat "$dir/digests.txt"
      bad 1
    fi
    # No fused multiply-add in the units that do floating arithmetic.
    local fused=0 muls=0 src obj asm
    for src in $(grep -rl --include='*.cpp' '#include "core/fp_contract.h"' src/core | sort); do
      obj="$dir/$(echo "$src" | tr / _ | sed 's/\.cpp$//').o"
      asm=$("$(objdump_for "$arch")" -d --no-show-raw-insn "$obj" | awk '/^ +[0-9a-f]+:/ {print $2}')
      fused=$((fused + $(grep -cE "$(fused_pattern "$arch")" <<<"$asm" || true)))
      muls=$((muls + $(grep -cE "$(mul_pattern "$arch")" <<<"$asm" || true)))
    done
    if [ "$fused" -eq 0 ] && [ "$muls" -gt 0 ]; then
      ok 1
    else
      echo "cross: $name emitted $fused fused multiply-add instruction(s) ($muls multiplies)"
      bad 1
    fi
  done
}

# --- Fuzz targets under emulation (make cross) ------------------------------
# Each target of fuzz/ with a main of its own that feeds it every file of its
# seeds and corpus, cross-built for aarch64 with ASan and UBSan.
fuzz_replay() {
  local arch=aarch64 dir="$OUT/aarch64/fuzz" san="-fsanitize=address,undefined -fno-sanitize-recover=all"
  echo "== cross: every fuzz target's seeds and corpus on $arch, under qemu-$arch"
  rm -rf "$dir" && mkdir -p "$dir"
  local jobs=() src t
  for src in $(find src/core src/native_api -name '*.cpp' | sort) tools/cross/fuzz_replay.cpp; do
    jobs+=("$dir|$arch-linux-gnu-g++|-O1 -g -Iinst/include $san|$src")
  done
  for t in fuzz/*.cpp; do jobs+=("$dir/targets|$arch-linux-gnu-g++|-O1 -g -Iinst/include -Ifuzz $san|$t"); done
  mkdir -p "$dir/targets"
  printf '%s\n' "${jobs[@]}" |
    xargs -P "$JOBS" -I{} bash -c 'IFS="|" read -r d c f s <<<"{}"; compile_one "$d" "$c" "$f" "$s"' || true
  for t in fuzz/*.cpp; do
    t=$(basename "$t" .cpp)
    local obj="$dir/targets/fuzz_$t.o"
    # shellcheck disable=SC2086
    if ! $arch-linux-gnu-g++ $san -pthread "$obj" "$dir"/*.o -o "$dir/$t" 2>"$dir/$t.log"; then
      cat "$dir/$t.log"; echo "cross: fuzz target $t did not build"; bad 1; continue
    fi
    if run_on "$arch" "$dir/$t" "fuzz/seeds/$t" "fuzz/corpus/$t" >"$dir/$t.out" 2>&1; then
      echo "fuzz $t: $(tail -1 "$dir/$t.out")"
      ok 1
    else
      tail -20 "$dir/$t.out"; echo "cross: fuzz target $t failed on $arch"; bad 1
    fi
  done
}

timed() {
  local t0=$SECONDS
  "$@"
  echo "(${1//_/ }: $((SECONDS - t0)) s)"
}
# The builds are independent: each runs in the background with its own
# counts and output, shown in order once all are done (the builds and
# their tests under qemu then overlap instead of taking turns).
phases=()
phase() {
  # (Not `name`: agreement() reads its configurations into that.)
  local count="$OUT/phase-$1.count" out="$OUT/phase-$1.out"
  phases+=("$1")
  shift
  (
    pass=0 fail=0
    timed "$@"
    echo "$pass $fail" >"$count"
  ) >"$out" 2>&1 &
}
SAN_ALL="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
SAN_UB="-fsanitize=undefined -fno-sanitize-recover=all"
rm -f "$OUT"/phase-*.count
if [ "$MODE" != agreement ]; then
  phase aarch64 native_tests aarch64-asan aarch64 gcc "$SAN_ALL" "" "g++, ASan+UBSan"
  phase s390x native_tests s390x-ubsan s390x gcc "$SAN_UB" "" "g++, UBSan, big-endian"
fi
if [ "$MODE" = full ]; then
  fast="-O3 -ffp-contract=fast"
  phase aarch64-clang native_tests aarch64-clang-fast aarch64 clang "" "$fast -mcpu=neoverse-n1" \
    "clang++ $fast -mcpu=neoverse-n1"
  phase s390x-clang native_tests s390x-clang-fast s390x clang "" "$fast -march=z14" \
    "clang++ $fast -march=z14, big-endian"
fi
phase agreement agreement
[ "$MODE" = full ] && phase fuzz fuzz_replay
wait
for name in "${phases[@]}"; do
  cat "$OUT/phase-$name.out"
  if [ -f "$OUT/phase-$name.count" ]; then
    read -r p f <"$OUT/phase-$name.count"
    ok "$p"
    bad "$f"
  else
    echo "cross: the $name build ended without its counts"
    bad 1
  fi
done
finish
