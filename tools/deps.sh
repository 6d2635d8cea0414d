#!/usr/bin/env bash
# Makes sure what a make target needs is on this machine.
#
#   tools/deps.sh [--check] TARGET ...
#   TARGET: test demo check bench fuzz valgrind docs site format slurm cross
#
# `test` is everything any suite of `make test` needs (the fuzz targets'
# runtime, clang-format, pkgdown for the site index test ...): the make
# target installs it all once, up front, so no suite ever calls apt-get, and
# two suites never race for the package manager's lock.
#
# What is missing is installed from Debian's packages, in one `apt-get
# install`, when running as root (`apt-get update` runs at most once; both
# wait up to ten minutes for a lock that another apt run holds); otherwise
# the script names the packages to install and fails. With --check it only
# names them and fails (what the suites use, to say what they lack). It
# never touches R's user library.
set -euo pipefail

install=1
if [ "${1:-}" = --check ]; then install=0; shift; fi

need=()    # Debian packages still missing
r_pkgs=()  # R packages to look for, as "name=debian-package"

check_cmd() { command -v "$1" >/dev/null 2>&1 || need+=("$2"); }
check_file() { [ -e "$1" ] || need+=("$2"); }
check_glob() { compgen -G "$1" >/dev/null || need+=("$2"); }
check_r_pkg() { r_pkgs+=("$1=$2"); }
check_python_module() { /usr/bin/python3 -c "import $1" >/dev/null 2>&1 || need+=("$2"); }

want_r() {
  check_cmd R r-base-dev
  check_file /usr/share/R/include/R.h r-base-dev
}
# R CMD check --as-cran with the vignette, and the suggested packages the
# tests and the vignette use.
# The R packages DESCRIPTION imports or suggests, but R's own: R CMD check
# --as-cran looks a missing one up in the repositories (and fails offline),
# so every one is installed, as Debian's r-cran-<name in lower case>.
description_packages() {
  awk '/^[A-Za-z][A-Za-z\/@]*:/ { field = $1; sub(/:.*/, "", field); sub(/^[^:]*:/, "") }
       field == "Imports" || field == "Suggests" { print }' "$(dirname "$0")/../DESCRIPTION" |
    tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g' |
    grep -vxE '|R|base|compiler|datasets|graphics|grDevices|grid|methods|parallel|splines|stats|stats4|tcltk|tools|utils' || true
}
want_check() {
  local p
  for p in $(description_packages); do check_r_pkg "$p" "r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"; done
  check_r_pkg testthat r-cran-testthat
  check_r_pkg knitr r-cran-knitr
  check_r_pkg rmarkdown r-cran-rmarkdown
  check_cmd pandoc pandoc
  check_r_pkg DBI r-cran-dbi
  check_r_pkg RSQLite r-cran-rsqlite
  check_r_pkg png r-cran-png
  check_cmd qpdf qpdf
  check_cmd tidy tidy
  check_cmd checkbashisms devscripts  # --as-cran checks configure and cleanup with it
}
want_native_tests() {
  check_cmd g++ g++
  check_cmd make make
  check_cmd cmake cmake
  check_file /usr/include/gtest/gtest.h libgtest-dev
}
want_fuzz() {
  check_cmd clang++ clang
  check_glob "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a" libclang-rt-14-dev
}

for target in "$@"; do
  case "$target" in
    demo) want_r ;;
    test) want_r; want_native_tests; want_check; want_fuzz
      check_r_pkg cli r-cran-cli; check_r_pkg future r-cran-future
      check_r_pkg future.apply r-cran-future.apply
      check_r_pkg jsonlite r-cran-jsonlite; check_r_pkg curl r-cran-curl  # serve_archive() and its tests
      check_r_pkg pkgdown r-cran-pkgdown  # the site's reference index test
      check_cmd clang-format clang-format ;;
    check) want_r; want_check ;;
    bench)
      want_r; want_native_tests
      check_file /usr/include/benchmark/benchmark.h libbenchmark-dev
      check_r_pkg bench r-cran-bench
      check_python_module faiss python3-faiss
      check_python_module numpy python3-numpy
      check_r_pkg jsonlite r-cran-jsonlite; check_cmd wrk wrk ;;  # the search service's load run
    fuzz) want_fuzz ;;
    valgrind) want_r; check_r_pkg testthat r-cran-testthat; check_cmd valgrind valgrind ;;
    format) check_cmd clang-format clang-format ;;
    slurm) want_r
      check_cmd slurmctld slurm-wlm; check_cmd slurmd slurm-wlm; check_cmd sbatch slurm-wlm
      check_cmd munged munge
      check_cmd ip iproute2; check_cmd nsenter util-linux; check_cmd pgrep procps
      check_r_pkg future r-cran-future; check_r_pkg future.apply r-cran-future.apply
      check_r_pkg future.batchtools r-cran-future.batchtools
      check_r_pkg testthat r-cran-testthat ;;  # tests/slurm runs under testthat
    cross)  # tools/cross/run.sh: other CPUs under qemu
      check_cmd aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
      check_cmd s390x-linux-gnu-g++ g++-s390x-linux-gnu
      check_cmd qemu-aarch64 qemu-user; check_cmd qemu-s390x qemu-user
      check_cmd clang++ clang; check_cmd cmake cmake; check_cmd g++ g++
      check_file /usr/src/googletest/CMakeLists.txt googletest ;;
    docs) want_r; check_r_pkg roxygen2 r-cran-roxygen2 ;;  # maintainers only
    site) want_r; want_check; check_r_pkg pkgdown r-cran-pkgdown; check_cmd chromium chromium ;;
    *) echo "deps.sh: unknown target '$target'" >&2; exit 2 ;;
  esac
done

# The R packages, looked up by one R process (R itself missing: all of them).
if [ ${#r_pkgs[@]} -gt 0 ]; then
  if command -v Rscript >/dev/null 2>&1; then
    missing_r=$(Rscript -e 'for (a in commandArgs(TRUE)) {
        p <- sub("=.*", "", a)
        if (!requireNamespace(p, quietly = TRUE)) cat(sub(".*=", "", a), "\n")
      }' "${r_pkgs[@]}" 2>/dev/null) || missing_r=$(printf '%s\n' "${r_pkgs[@]#*=}")
  else
    missing_r=$(printf '%s\n' "${r_pkgs[@]#*=}")
  fi
  for p in $missing_r; do need+=("$p"); done
fi

# Unique, in order.
missing=()
for p in "${need[@]+"${need[@]}"}"; do
  case " ${missing[*]+"${missing[*]}"} " in *" $p "*) ;; *) missing+=("$p") ;; esac
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$install" -eq 1 ] && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing from Debian: ${missing[*]}"
  apt=(env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600)
  stamp=/tmp/.ferrolune-apt-updated
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  if [ ! -e "$stamp" ]; then
    "${apt[@]}" update >"$log" 2>&1 || { cat "$log"; exit 1; }
    touch "$stamp"
  fi
  # Package lists older than the stamp may have been cleaned away: one
  # update more, then the install again.
  if ! "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
    "${apt[@]}" update >"$log" 2>&1 || { cat "$log"; exit 1; }
    "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >"$log" 2>&1 || { cat "$log"; exit 1; }
  fi
else
  echo "Ferrolune needs these Debian packages, which are not installed:" >&2
  echo "    ${missing[*]}" >&2
  echo "Install them, for instance with:  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
