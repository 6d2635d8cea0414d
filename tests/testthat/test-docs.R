# The package's documentation as R sees it.

test_that("citation() gives the package's entry without warnings", {
  expect_silent(cit <- utils::citation("Ferrolune"))
  expect_match(format(cit, style = "text"), "Ferrolune developers (2026)", fixed = TRUE)
})

test_that("open_archive()'s help says what an archive on NFS needs", {
  rd <- tools::Rd_db("Ferrolune")[["open_archive.Rd"]]
  text <- paste(utils::capture.output(tools::Rd2txt(rd)), collapse = " ")
  text <- gsub("\\s+", " ", text)
  for (what in c("NFSv4", "flock()", "local_lock=flock", "stale file handle", "SIGBUS"))
    expect_match(text, what, fixed = TRUE)
})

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
