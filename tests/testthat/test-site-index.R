# The pkgdown site's reference index lists every documented topic (pkgdown's
# own check; the site itself is built by `make site`). Run from the source
# tree, where _pkgdown.yml is; skipped elsewhere and without pkgdown.

test_that("every documented topic is in the site's reference index", {
  skip_if_not_installed("pkgdown")
  root <- normalizePath(file.path(testthat::test_path(), "..", ".."), mustWork = FALSE)
  skip_if_not(file.exists(file.path(root, "_pkgdown.yml")), "not in the source tree")
  problem <- tryCatch({
    suppressMessages(pkgdown::check_pkgdown(root))
    NULL
  }, error = conditionMessage)
  expect_null(problem)
})
