# The package's documentation as R sees it.

test_that("citation() gives the package's entry without warnings", {
  expect_silent(cit <- utils::citation("Ferrolune"))
  expect_match(format(cit, style = "text"), "Ferrolune developers (2026)", fixed = TRUE)
})
