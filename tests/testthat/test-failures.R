# Malformed signatures: the exact texts, their classes, and which one wins.

test_that("each malformed element fails with its fixed text", {
  s <- sig()
  cases <- list(
    list(list(), "index out of bounds"),
    list(unname(s), "index out of bounds"),
    list(NULL, "index out of bounds"),
    list(s[-4], "index out of bounds"),                          # no hstrada
    list(c(list(MW = 1:2), s[-2]), "index out of bounds"),       # names are case-sensitive
    list(c(list(`mw ` = 1:2), s[-2]), "index out of bounds"),    # no trailing blanks
    list(modifyList(s, list(mw = "1")), "not compatible with requested type"),
    list(modifyList(s, list(rd = list(1L))), "not compatible with requested type"),
    list(c(s[-2], list(mw = NULL)), "not compatible with requested type"),
    list(modifyList(s, list(hstrada = sum)), "not compatible with requested type"),
    list(modifyList(s, list(dct = 1)), "expecting a string"),
    list(modifyList(s, list(dct = TRUE)), "expecting a string"),
    list(modifyList(s, list(dct = factor("ff"))), "expecting a string"),
    list(c(s[-1], list(dct = NULL)), "expecting a string"),
    list(modifyList(s, list(dct = character())), "expecting a single value"),
    list(modifyList(s, list(dct = c("a", "b"))), "expecting a single value"),
    list(c(dct = "ff", mw = 1), "not compatible with requested type"),  # character vector
    list(data.frame(dct = c("a", "b"), mw = 1:2, hstrada = 1:2, rd = 1:2), "expecting a single value"),
    list(data.frame(dct = factor("a"), mw = 1L, hstrada = 1L, rd = 1L), "expecting a string")
  )
  for (k in cases) {
    expect_identical(error_text(video_distance(k[[1]], s)), k[[2]], label = deparse(k[[1]])[1])
    expect_identical(error_text(video_distance(s, k[[1]])), k[[2]], label = deparse(k[[1]])[1])
  }
})

test_that("failures are classed conditions that tryCatch() can select", {
  e <- tryCatch(video_distance(list(), sig()), error = identity)
  expect_identical(class(e), c("Rcpp::index_out_of_bounds", "C++Error", "error", "condition"))
  e <- tryCatch(video_distance(sig(dct = 1), sig()), error = identity)
  expect_identical(class(e), c("Rcpp::not_compatible", "C++Error", "error", "condition"))
  expect_identical(tryCatch(video_distance(sig(mw = "x"), sig()),
                            "Rcpp::not_compatible" = function(e) "caught"), "caught")
})

test_that("the first failure in reading order is the one reported", {
  s <- sig()
  no_dct <- s[-1]
  cases <- list(
    # b's integer elements are read before a's dct.
    list(modifyList(s, list(dct = 1)), s[-2], "index out of bounds"),
    list(no_dct, modifyList(s, list(mw = "x")), "not compatible with requested type"),
    # a's dct is read before b's.
    list(no_dct, modifyList(s, list(dct = 1)), "index out of bounds"),
    list(modifyList(s, list(dct = 1)), no_dct, "expecting a string"),
    # Within one signature: mw, then hstrada, then rd.
    list(modifyList(s, list(rd = "x", hstrada = NULL)), s, "index out of bounds"),
    list(c(s[c(1, 2)], list(hstrada = "x")), s, "not compatible with requested type"),
    # NULL a becomes an empty list, but only after b is converted.
    list(NULL, structure(1, class = "ferrolune_failing"), "could not convert using R function : as.list")
  )
  registerS3method("as.list", "ferrolune_failing", function(x, ...) stop("original message"))
  for (k in cases) expect_identical(error_text(video_distance(k[[1]], k[[2]])), k[[3]])
})

test_that("as.list errors are replaced by the fixed text; odd results are refused", {
  registerS3method("as.list", "ferrolune_failing", function(x, ...) stop("original message"))
  registerS3method("as.list", "ferrolune_silent", function(x, ...) stop())
  registerS3method("as.list", "ferrolune_nonlist", function(x, ...) 1:3)
  registerS3method("as.list", "ferrolune_warn_fail", function(x, ...) {
    warning("before the error")
    stop("then this")
  })
  text <- "could not convert using R function : as.list"
  expect_identical(error_text(video_distance(structure(1, class = "ferrolune_failing"), sig())), text)
  expect_identical(error_text(video_distance(structure(1, class = "ferrolune_silent"), sig())), text)
  expect_identical(error_text(video_distance(structure(1, class = "ferrolune_nonlist"), sig())), text)
  # Warnings raised before the error still reach the caller.
  expect_warning(
    expect_identical(error_text(video_distance(sig(), structure(1, class = "ferrolune_warn_fail"))), text),
    "^before the error$")
})
