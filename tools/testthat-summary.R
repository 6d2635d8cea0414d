# Runs the package's testthat suite against the installed package and prints
# one line "testthat: N passed, N failed, N skipped", counting test blocks.
# Exits non-zero when any block failed or raised an error.
#
#   Rscript tools/testthat-summary.R DIR [FILE...]
#
# FILEs limit the run to those files of DIR (helpers are always loaded),
# each named as tests/testthat/test-signature-set.R, test-signature-set.R or signature-set.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[[1]] else "tests/testthat"
files <- unlist(strsplit(args[-1], "[[:space:]]+"))
files <- files[nzchar(files)]
filter <- NULL
if (length(files)) {
  names <- sub("\\.[rR]$", "", sub("^test-", "", basename(files)))
  missing <- !file.exists(file.path(dir, paste0("test-", names, ".R")))
  if (any(missing)) {
    cat(sprintf("no test file %s in %s\n", paste0("test-", names[missing], ".R"), dir), sep = "")
    cat("testthat: 0 passed, 1 failed, 0 skipped\n")
    quit(status = 1L)
  }
  filter <- paste0("^(", paste(gsub("([^[:alnum:]_-])", "\\\\\\1", names), collapse = "|"), ")$")
}
Sys.setenv(NOT_CRAN = "true")
suppressPackageStartupMessages({
  library(testthat)
  library(Ferrolune)
})
res <- testthat::test_dir(dir, filter = filter, package = "Ferrolune", load_package = "installed",
                          reporter = testthat::SummaryReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
skipped <- !bad & df$skipped
passed <- !bad & !skipped
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", sum(passed), sum(bad), sum(skipped)))
quit(status = if (any(bad)) 1L else 0L)
