# Runs the package's testthat suite against the installed package and prints
# one line "testthat: N passed, N failed, N skipped", counting test blocks.
# Exits non-zero when any block failed or raised an error.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[[1]] else "tests/testthat"
Sys.setenv(NOT_CRAN = "true")
suppressPackageStartupMessages({
  library(testthat)
  library(Ferrolune)
})
res <- testthat::test_dir(dir, package = "Ferrolune", load_package = "installed",
                          reporter = testthat::SummaryReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
skipped <- !bad & df$skipped
passed <- !bad & !skipped
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", sum(passed), sum(bad), sum(skipped)))
quit(status = if (any(bad)) 1L else 0L)
