# Ferrolune: every command sets up what it needs first (see tools/deps.sh)
# and installs the package into the project-local library .lib/, never into
# the user's own R library.
LIB := .lib
R_ENV := R_LIBS=$(CURDIR)/$(LIB) R_LIBS_USER=NULL
# Parallel jobs for every build (the package's objects, the native tests,
# the fuzz targets) and for the test suites.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all install demo test test-r test-native faults check clean bench bench-sets bench-search bench-serve fuzz valgrind docs tsan site planted format slurm cross

all: install

# The package is installed again only when a file it is built from changed
# (the stamp below); the objects it recompiles then are those whose source
# or any header they include changed (tools/install-deps.mk), $(JOBS) at a
# time.
PKG_SOURCES := $(shell find DESCRIPTION NAMESPACE configure cleanup R src inst man -type f \
  ! -name '*.o' ! -name '*.so' ! -name '*.d' ! -path src/Makevars 2>/dev/null)
INSTALL_STAMP := $(LIB)/.installed

install:
	@bash tools/deps.sh demo
	@$(MAKE) -s --no-print-directory $(INSTALL_STAMP)
	@echo "Ferrolune installed into $(LIB)/"

$(INSTALL_STAMP): $(PKG_SOURCES)
	@mkdir -p $(LIB)
	@MAKEFLAGS=-j$(JOBS) R_MAKEVARS_USER=$(CURDIR)/tools/install-deps.mk \
	  R CMD INSTALL --no-test-load --library=$(LIB) . >$(LIB)/install.log 2>&1 || \
	  { cat $(LIB)/install.log; echo "R CMD INSTALL failed"; exit 1; }
	@touch $@

demo: install
	@$(R_ENV) Rscript tools/demo.R

test:
	@bash tools/deps.sh test
	@$(MAKE) --no-print-directory install
	@$(R_ENV) FERROLUNE_LIB=$(LIB) JOBS=$(JOBS) bash tools/run-tests.sh

# One or more testthat files against the installed package:
#   make test-r FILE=signature-set   (or test-signature-set.R, or tests/testthat/test-signature-set.R)
#   make test-r FILE="sets io-files"
test-r:
	@test -n "$(FILE)" || { echo 'make test-r FILE=NAME (e.g. FILE=signature-set for tests/testthat/test-signature-set.R)'; exit 2; }
	@bash tools/deps.sh test
	@$(MAKE) --no-print-directory install
	@$(R_ENV) Rscript tools/testthat-summary.R tests/testthat $(FILE)

# The native tests (ASan+UBSan build, as in make test), those matching a
# GoogleTest filter:  make test-native FILTER='Search*'  (all when empty).
test-native:
	@bash tools/deps.sh test
	@JOBS=$(JOBS) bash tools/native-filter.sh build/native '$(FILTER)'

# The archive under a failing and a crashing file layer, at every operation
# of each change (make test runs a sample of them); prints the figures.
faults:
	@bash tools/deps.sh test
	@FERROLUNE_FAULTS=all JOBS=$(JOBS) bash tools/native-filter.sh build/native 'ArchiveFaults.*'

# R CMD build and R CMD check --as-cran, offline (see tools/check.sh for the
# NOTEs it expects); part of make test as well.
check:
	@bash tools/deps.sh check
	@bash tools/check.sh

# The pkgdown site in build/site, its links checked and its pages rendered
# by headless Chromium (screenshots in build/site-shots/).
site:
	@bash tools/deps.sh site
	@$(MAKE) --no-print-directory install
	@$(R_ENV) bash tools/site.sh

# Benchmarks (never part of make test): runs bench/steps/*.sh and writes
# bench/RESULTS.md.
bench:
	@bash tools/deps.sh bench
	@$(MAKE) --no-print-directory install
	@$(R_ENV) bash bench/run.sh

# Maintainers: regenerate man/ and NAMESPACE from the roxygen comments in R/.
docs:
	@bash tools/deps.sh docs
	@$(MAKE) --no-print-directory install
	@$(R_ENV) Rscript -e 'roxygen2::roxygenise(load_code = "installed")'

clean:
	rm -rf $(LIB) build
	@sh ./cleanup

# The search service under load alone (bench/steps/60-serve.sh); writes
# build/bench/60-serve.md.
bench-serve:
	@bash tools/deps.sh bench
	@$(MAKE) --no-print-directory install
	@mkdir -p build/bench
	@$(R_ENV) bash bench/steps/60-serve.sh build/bench build/bench/60-serve.md

# Signature-set benchmarks against 1,000,000 signatures and FAISS; writes
# build/bench/sets.md.
bench-sets:
	@bash tools/deps.sh bench
	@$(MAKE) --no-print-directory install
	@bash bench/sets.sh

# The near-duplicate search step alone (bench/steps/40-search.sh); writes
# build/bench/40-search.md and leaves bench/RESULTS.md as it is.
bench-search:
	@bash tools/deps.sh bench
	@$(MAKE) --no-print-directory install
	@mkdir -p build/bench
	@$(R_ENV) bash bench/steps/40-search.sh build/bench build/bench/40-search.md

# Each fuzz target runs for FUZZ_SECONDS; what the runs find is folded into
# fuzz/corpus/ (minimised), to be committed.
FUZZ_SECONDS ?= 60
fuzz:
	@bash tools/deps.sh fuzz
	@bash tools/fuzz.sh grow $(FUZZ_SECONDS)

# The native tests under ThreadSanitizer (also part of make test); fails on
# any report.
tsan:
	@bash tools/deps.sh test
	@bash tools/tests.d/tsan.sh

# Other CPUs (not part of make test, which checks this machine's builds
# against the same digests: tools/tests.d/agreement.sh): the native tests
# cross-built for aarch64 and s390x and run under qemu, every fuzz target's
# inputs on aarch64, and the same digests from every target and compiler
# (tools/cross/run.sh; tools/deps.sh cross installs the cross compilers and
# qemu first).
cross:
	@bash tools/deps.sh cross
	@bash tools/cross/run.sh full

# Planted faults (not part of make test: some seven minutes): each patch in
# tools/planted/ applied in turn to a scratch copy of the tree, and the
# checks that should catch it run there; fails when a fault is caught by
# nothing or a check fails on the clean copy (tools/planted/README.md).
planted:
	@bash tools/deps.sh test cross
	@bash tools/planted.sh

# The R test suite under valgrind; fails on an invalid access or a definite
# leak with a frame in the package's own library.
valgrind:
	@bash tools/deps.sh valgrind
	@$(MAKE) --no-print-directory install
	@$(R_ENV) bash tools/valgrind.sh

# Maintainers: rewrite every C and C++ source as clang-format writes it (the
# files the format suite of make test checks; tools/format-files.sh).
format:
	@bash tools/deps.sh format
	@bash tools/format-files.sh | xargs clang-format --style=file -i

# The searches over a Slurm cluster started here (a controller, three
# nodes and a login node, each in a network namespace of its own), through
# future.batchtools and the package's job template (not part of make test:
# it starts munged, slurmctld and slurmd, as root, and stops them again;
# tools/slurm.sh).
slurm:
	@bash tools/deps.sh slurm
	@$(MAKE) --no-print-directory install
	@FERROLUNE_LIB=$(LIB) bash tools/slurm.sh
