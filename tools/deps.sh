#!/usr/bin/env bash
# Makes sure what a make target needs is on this machine.
#
#   tools/deps.sh test|demo|bench|fuzz|valgrind|check|docs|site|format|slurm ...
#
# Missing pieces are installed from Debian's packages when running as root
# (apt-get update runs at most once); otherwise the script names the packages
# to install and fails. It never touches R's user library.
set -euo pipefail

need=()   # Debian packages still missing

have_r_pkg() { command -v Rscript >/dev/null 2>&1 && Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))" >/dev/null 2>&1; }
check_cmd() { command -v "$1" >/dev/null 2>&1 || need+=("$2"); }
check_file() { [ -e "$1" ] || need+=("$2"); }
check_glob() { compgen -G "$1" >/dev/null || need+=("$2"); }
check_r_pkg() { have_r_pkg "$1" || need+=("$2"); }
check_python_module() { /usr/bin/python3 -c "import $1" >/dev/null 2>&1 || need+=("$2"); }

want_r() {
  check_cmd R r-base-dev
  check_file /usr/share/R/include/R.h r-base-dev
  check_r_pkg Rcpp r-cran-rcpp
}
# R CMD check --as-cran with the vignette, and the suggested packages the
# tests and the vignette use.
want_check() {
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

for target in "$@"; do
  case "$target" in
    demo) want_r ;;
    test) want_r; want_native_tests; want_check
      check_r_pkg cli r-cran-cli; check_r_pkg future r-cran-future
      check_r_pkg future.apply r-cran-future.apply
      check_cmd clang++ clang  # the kernels' no-contraction checks under clang
      check_cmd clang-format clang-format ;;
    check) want_r; want_check ;;
    bench)
      want_r; want_native_tests
      check_file /usr/include/benchmark/benchmark.h libbenchmark-dev
      check_r_pkg bench r-cran-bench
      check_python_module faiss python3-faiss
      check_python_module numpy python3-numpy ;;
    fuzz) check_cmd clang++ clang; check_glob "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a" libclang-rt-14-dev ;;
    valgrind) want_r; check_r_pkg testthat r-cran-testthat; check_cmd valgrind valgrind ;;
    format) check_cmd clang-format clang-format ;;
    slurm) want_r
      check_cmd slurmctld slurm-wlm; check_cmd slurmd slurm-wlm; check_cmd sbatch slurm-wlm
      check_cmd munged munge
      check_r_pkg future r-cran-future; check_r_pkg future.apply r-cran-future.apply
      check_r_pkg future.batchtools r-cran-future.batchtools ;;
    docs) want_r; check_r_pkg roxygen2 r-cran-roxygen2 ;;  # maintainers only
    site) want_r; want_check; check_r_pkg pkgdown r-cran-pkgdown; check_cmd chromium chromium ;;
    *) echo "deps.sh: unknown target '$target'" >&2; exit 2 ;;
  esac
done

# Unique, in order.
missing=()
for p in "${need[@]+"${need[@]}"}"; do
  case " ${missing[*]+"${missing[*]}"} " in *" $p "*) ;; *) missing+=("$p") ;; esac
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing from Debian: ${missing[*]}"
  stamp=/tmp/.ferrolune-apt-updated
  if [ ! -e "$stamp" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    touch "$stamp"
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "Ferrolune needs these Debian packages, which are not installed:" >&2
  echo "    ${missing[*]}" >&2
  echo "Install them, for instance with:  sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
