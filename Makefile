# Ferrolune: every command sets up what it needs first (see tools/deps.sh)
# and installs the package into the project-local library .lib/, never into
# the user's own R library.
LIB := .lib
R_ENV := R_LIBS=$(CURDIR)/$(LIB) R_LIBS_USER=NULL

.PHONY: all install demo test check clean bench bench-sets bench-search fuzz valgrind docs tsan site planted cross

all: install

install:
	@bash tools/deps.sh demo
	@mkdir -p $(LIB)
	@R CMD INSTALL --no-test-load --library=$(LIB) . >$(LIB)/install.log 2>&1 || \
	  { cat $(LIB)/install.log; echo "R CMD INSTALL failed"; exit 1; }
	@echo "Ferrolune installed into $(LIB)/"

demo: install
	@$(R_ENV) Rscript tools/demo.R

test:
	@bash tools/deps.sh test
	@$(MAKE) --no-print-directory install
	@$(R_ENV) FERROLUNE_LIB=$(LIB) bash tools/run-tests.sh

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

# Other CPUs (part of make test, less the fuzz targets and the slowest
# tests): the native tests cross-built for aarch64 and s390x and run under
# qemu, every fuzz target's inputs on aarch64, and the same digests from
# every target and compiler (tools/cross/run.sh installs what is missing).
cross:
	@bash tools/cross/run.sh full

# Planted faults (not part of make test: some seven minutes): each patch in
# tools/planted/ applied in turn to a scratch copy of the tree, and the
# checks that should catch it run there; fails when a fault is caught by
# nothing or a check fails on the clean copy (tools/planted/README.md).
planted:
	@bash tools/planted.sh

# The R test suite under valgrind; fails on an invalid access or a definite
# leak with a frame in the package's own library.
valgrind:
	@bash tools/deps.sh valgrind
	@$(MAKE) --no-print-directory install
	@$(R_ENV) bash tools/valgrind.sh
