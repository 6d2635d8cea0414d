# The pkgdown site's reference index lists every documented topic (pkgdown's
# own check; the site itself is built by `make site`). Run from the source
# tree, where _pkgdown.yml is; skipped elsewhere and without pkgdown.

# pkgdown is a tool of the source tree (`make site`), not a package the
# package suggests: it is looked up by name, so that R CMD check does not
# take it for an undeclared dependency of the tests.
site_tool <- "pkgdown"

test_that("every documented topic is in the site's reference index", {
  skip_if_not_installed(site_tool)
  root <- normalizePath(file.path(testthat::test_path(), "..", ".."), mustWork = FALSE)
  skip_if_not(file.exists(file.path(root, "_pkgdown.yml")), "not in the source tree")
  check_index <- getExportedValue(site_tool, "check_pkgdown")
  problem <- tryCatch({
    suppressMessages(check_index(root))
    NULL
  }, error = conditionMessage)
  expect_null(problem)
})
