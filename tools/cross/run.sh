#!/usr/bin/env bash
# The same bits on other CPUs and compilers:
#
#   tools/cross/run.sh full    `make cross`: the native tests cross-built for
#                              other CPUs and run under qemu user emulation,
#                              the agreement check for every target, and
#                              every fuzz target replaying its seeds and
#                              corpus on aarch64
#   tools/cross/run.sh agreement
#                              the agreement check for every target, without
#                              the emulated native tests (`make planted`'s
#                              check `cross agreement`, about a minute)
#   tools/cross/run.sh native  the agreement check of this machine's own
#                              builds (g++ and clang++), no emulation: the
#                              `agreement` suite of `make test`
#
# `full` runs:
#   - the native tests (tests/native) cross-built by g++ for aarch64 with
#     ASan and UBSan, and for s390x (big-endian) with UBSan, and by clang++
#     at -O3 -ffp-contract=fast (-mcpu=neoverse-n1, -march=z14), run under
#     qemu-aarch64 and qemu-s390x; on aarch64 the NEON kernel row must be
#     the one chosen (FERROLUNE_EXPECT_KERNELS);
#   - the agreement check: tools/cross/print_digests.cpp built for x86-64,
#     aarch64 and s390x with g++ and clang++ at -O3 (on CPUs that have fused
#     multiply-add: haswell, neoverse-n1, z14), both at -ffp-contract=fast
#     and at the compiler's default, must print the checked-in digests of
#     tests/native/fixed_bits.h; no object of the core may hold a fused
#     multiply-add instruction at the default contraction, nor the objects
#     of the units that include core/fp_contract.h at fast (see
#     agreement() below);
#   - the fuzz targets' inputs on aarch64.
# What it needs (cross compilers, qemu-user, clang, googletest's sources) is
# installed by `tools/deps.sh cross` before (make cross does); when any of
# it is missing the run fails, naming it. `native` needs g++ and clang++
# only. Ends with "cross: N passed, N failed" ("agreement: ..." for
# `native`); exits non-zero on a failure.
set -uo pipefail
cd "$(dirname "$0")/../.."
MODE=${1:-full}
case "$MODE" in full | agreement) LABEL=cross ;; native) LABEL=agreement ;;
  *) echo "run.sh: unknown mode '$MODE' (full, agreement, native)" >&2; exit 2 ;;
esac
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
OUT=${BUILD:-build}/cross
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
pass=0 fail=0 skip=0
ok() { pass=$((pass + $1)); }
bad() { fail=$((fail + $1)); }
skips() { skip=$((skip + $1)); }
finish() {
  echo "$LABEL: $pass passed, $fail failed, $skip skipped"
  [ "$fail" -eq 0 ]
  exit
}

# --- Tools ------------------------------------------------------------------
# Installed up front by `make cross` (tools/deps.sh cross); never here.
if [ "$MODE" != native ] && ! bash tools/deps.sh --check cross; then
  echo "cross: the cross compilers, qemu-user or googletest are missing (make cross installs them)"
  bad 1
  finish
fi

# Leak checking needs ptrace, which qemu user emulation does not offer.
export ASAN_OPTIONS="detect_leaks=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

sysroot() { echo "/usr/$1-linux-gnu"; }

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
  local out counts passed failed skipped
  # FERROLUNE_EMULATED tells the tests they run under qemu's user-mode
  # emulation (a test that forks a threaded process skips there).
  out=$(cd "$dir" && FERROLUNE_EMULATED="qemu-$arch" ctest -j "$JOBS" --output-on-failure 2>&1)
  counts=$(echo "$out" | bash tools/ctest-counts.sh)
  if [ -z "$counts" ]; then
    echo "$out"
    bad 1
    return
  fi
  echo "$out" | grep -E "Failed|\*\*\*|runtime error|ERROR: AddressSanitizer|\(Skipped\)" || true
  read -r passed failed skipped <<<"$counts"
  echo "native-$key: $passed passed, $failed failed, $skipped skipped"
  ok "$passed"
  bad "$failed"
  skips "$skipped"
  # The NEON row must be there and be the one chosen on aarch64 (a build
  # that fell back to the portable row alone would pass every other test).
  if [ "$arch" = aarch64 ]; then
    if echo "$out" | grep -qE "KernelTables\.NeonRowIsChosenOnAarch64 \.+ +Passed"; then
      ok 1
    else
      echo "cross: KernelTables.NeonRowIsChosenOnAarch64 did not run and pass on $key"
      bad 1
    fi
  fi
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
# `native`: this machine's own configurations only.
if [ "$MODE" = native ]; then
  own=()
  for c in "${configs[@]}"; do [ "${c##*|}" = "$(uname -m)" ] && own+=("$c"); done
  if [ ${#own[@]} -eq 0 ]; then
    echo "$LABEL: no configuration for $(uname -m), nothing checked"
    echo "$LABEL: 0 passed, 0 failed, 1 skipped"
    exit 0
  fi
  configs=("${own[@]}")
fi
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
  $cxx -std=gnu++17 -O3 $flags -Wall -Wextra -Isrc -Itests -c "$src" -o "$obj" \
    2>"$obj.log" || { cat "$obj.log"; echo "cross: $cxx failed on $src"; return 1; }
}
export -f compile_one

# Each configuration is built twice: at -ffp-contract=fast, where only the
# units that define results (those that include core/fp_contract.h, whose
# products are kept apart) are sure to hold no fused multiply-add, and at
# the compiler's own default contraction (g++: fast, clang++: on), where no
# object may hold one: a unit with floating arithmetic but neither
# core/fp_contract.h nor core/fp_estimates.h fails there.
variants=("fast|-ffp-contract=fast" "default|")
agreement() {
  echo "== $LABEL: the same digests from every target and compiler (-O3, -ffp-contract=fast and the default)"
  local jobs=() c v
  for c in "${configs[@]}"; do
    IFS='|' read -r name cxx flags arch <<<"$c"
    for v in "${variants[@]}"; do
      local dir="$OUT/agree/$name-${v%%|*}"
      rm -rf "$dir" && mkdir -p "$dir"
      for src in $(core_sources) tools/cross/print_digests.cpp; do jobs+=("$dir|$cxx|${v#*|} $flags|$src"); done
    done
  done
  printf '%s\n' "${jobs[@]}" |
    xargs -P "$JOBS" -I{} bash -c 'IFS="|" read -r d c f s <<<"{}"; compile_one "$d" "$c" "$f" "$s"' ||
    echo "cross: some objects did not compile (see above)"
  for c in "${configs[@]}"; do
    IFS='|' read -r name cxx flags arch <<<"$c"
    for v in "${variants[@]}"; do
      agree_one "$name-${v%%|*}" "$cxx" "$flags" "$arch" "${v%%|*}"
    done
  done
}

# One build of the agreement check: KEY, compiler, flags, arch, variant.
agree_one() {
  local key=$1 cxx=$2 flags=$3 arch=$4 variant=$5 dir="$OUT/agree/$1"
  # shellcheck disable=SC2086
  if ! $cxx $flags -pthread "$dir"/*.o -o "$dir/print_digests" 2>"$dir/link.log"; then
    cat "$dir/link.log"; echo "cross: $key did not build"; bad 2; return
  fi
  if run_on "$arch" "$dir/print_digests" >"$dir/digests.txt" 2>&1; then
    echo "$key: $(awk '{print $NF}' "$dir/digests.txt" | sort -u | tr '\n' ' ')(as checked in)"
    ok 1
    # On aarch64 the NEON row must be among the tables the digests came from.
    if [ "$arch" = aarch64 ] && ! grep -q '^distance_vectors\[neon\] ' "$dir/digests.txt"; then
      echo "cross: $key has no NEON row (tables: $(grep -o '\[[a-z0-9-]*\]' "$dir/digests.txt" | tr '\n' ' '))"
      bad 1
    fi
  else
    echo "cross: $key prints other digests than those checked in:"
    cat "$dir/digests.txt"
    bad 1
  fi
  # The objects that must hold no fused multiply-add, and multiplies where
  # the measures are (a compile without them would prove nothing).
  local objs=() src obj fused_in=() muls=0 asm n
  if [ "$variant" = fast ]; then
    for src in $(grep -rl --include='*.cpp' '#include "core/fp_contract.h"' src/core | sort); do
      objs+=("$dir/$(echo "$src" | tr / _ | sed 's/\.cpp$//').o")
    done
  else
    objs=("$dir"/*.o)
  fi
  for obj in "${objs[@]}"; do
    asm=$("$(objdump_for "$arch")" -d --no-show-raw-insn "$obj" | awk '/^ +[0-9a-f]+:/ {print $2}')
    n=$(grep -cE "$(fused_pattern "$arch")" <<<"$asm" || true)
    [ "$n" -gt 0 ] && fused_in+=("$(basename "$obj" .o) ($n)")
    muls=$((muls + $(grep -cE "$(mul_pattern "$arch")" <<<"$asm" || true)))
  done
  if [ ${#fused_in[@]} -eq 0 ] && [ "$muls" -gt 0 ]; then
    ok 1
  else
    echo "cross: $key emitted fused multiply-adds in ${fused_in[*]:-none} ($muls multiplies)"
    bad 1
  fi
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
    jobs+=("$dir|$arch-linux-gnu-g++|-ffp-contract=fast -O1 -g -Iinst/include $san|$src")
  done
  for t in fuzz/*.cpp; do jobs+=("$dir/targets|$arch-linux-gnu-g++|-ffp-contract=fast -O1 -g -Iinst/include -Ifuzz $san|$t"); done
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
    pass=0 fail=0 skip=0
    timed "$@"
    echo "$pass $fail $skip" >"$count"
  ) >"$out" 2>&1 &
}
SAN_ALL="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
SAN_UB="-fsanitize=undefined -fno-sanitize-recover=all"
rm -f "$OUT"/phase-*.count
if [ "$MODE" = full ]; then
  phase aarch64 native_tests aarch64-asan aarch64 gcc "$SAN_ALL" "" "g++, ASan+UBSan"
  phase s390x native_tests s390x-ubsan s390x gcc "$SAN_UB" "" "g++, UBSan, big-endian"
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
    read -r p f s <"$OUT/phase-$name.count"
    ok "$p"
    bad "$f"
    skips "$s"
  else
    echo "cross: the $name build ended without its counts"
    bad 1
  fi
done
finish
