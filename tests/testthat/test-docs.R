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
