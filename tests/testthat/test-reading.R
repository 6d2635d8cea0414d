# How an argument is read: its form, the lookup by name, the byte rule.

test_that("each integer element gives its low 8 bits", {
  s <- sig(mw = c(-1L, 0L, 255L, 256L, 300L, NA))
  bytes <- sig(mw = c(255L, 0L, 255L, 0L, 44L, 0L))
  expect_identical(video_distance(s, bytes)[2], 0)
  expect_identical(video_distance(sig(mw = -256L), sig(mw = 0L))[2], 0)
})

test_that("logical, double, complex and raw elements are coerced by R", {
  base <- sig(mw = c(1L, 0L, 3L, 0L))
  forms <- list(
    double = c(1.9, 0, 3.2, 0),
    logical = c(TRUE, FALSE, NA, FALSE),  # NA becomes byte 0, so compare with 1,0,0,0
    complex = complex(real = c(1, 0, 3, 0)),
    raw = as.raw(c(1, 0, 3, 0))
  )
  expect_identical(video_distance(sig(mw = forms$double), base)[2], 0)
  expect_identical(video_distance(sig(mw = forms$logical), sig(mw = c(1L, 0L, 0L, 0L)))[2], 0)
  expect_identical(video_distance(sig(mw = forms$complex), base)[2], 0)
  expect_identical(video_distance(sig(mw = forms$raw), base)[2], 0)
  # Doubles out of the integer range become NA (byte 0), with R's warning.
  expect_warning(d <- video_distance(sig(mw = c(1e10, 1)), sig(mw = c(0L, 1L))), "NAs introduced")
  expect_identical(d[2], 0)
  expect_warning(video_distance(sig(rd = complex(real = 1:8, imaginary = 1)), sig()),
                 "imaginary parts discarded")
})

test_that("integer elements are used as stored, whatever their class", {
  f <- factor(c("b", "a", "c", "a"))  # codes 2, 1, 3, 1
  expect_identical(video_distance(sig(rd = f), sig(rd = c(2L, 1L, 3L, 1L)))[3], 0)
  m <- matrix(1:4, 2)
  expect_identical(video_distance(sig(hstrada = m), sig(hstrada = 1:4))[4], 0)
  # ALTREP sequences are read without being expanded.
  expect_identical(video_distance(sig(hstrada = 1:1000), sig(hstrada = as.integer(1:1000)))[4], 0)
})

test_that("dct text: names, dim and NA play no part", {
  expect_identical(video_distance(sig(dct = c(x = "ab")), sig(dct = "ab"))[1], 0)
  expect_identical(video_distance(sig(dct = matrix("ab")), sig(dct = "ab"))[1], 0)
  expect_identical(video_distance(sig(dct = NA_character_), sig(dct = "0"))[1], 0)
})

test_that("elements are found by exact name, first match, in any order", {
  s <- sig()
  shuffled <- c(list(extra = "x"), rev(s))
  expect_identical(video_distance(shuffled, s), c(0, 0, 0, 0, 0))
  dup <- c(list(mw = 1:2), s)
  expect_identical(video_distance(dup, sig(mw = 1:2)), c(0, 0, 0, 0, 0))
})

test_that("pairlists, environments and one-row data frames read like lists", {
  s <- sig(mw = 1:3, rd = c(5L, 1L, 9L), hstrada = 4L)
  expect_identical(video_distance(as.pairlist(s), s), c(0, 0, 0, 0, 0))
  expect_identical(video_distance(s, list2env(s)), c(0, 0, 0, 0, 0))
  df <- data.frame(dct = "ff", mw = 7L, hstrada = 3L, rd = 2L, stringsAsFactors = FALSE)
  expect_identical(video_distance(df, list(dct = "ff", mw = 7L, hstrada = 3L, rd = 2L)),
                   c(0, 0, 1, 0, 0))
})

test_that("a list with a class is read as a list, without calling as.list", {
  s <- structure(sig(), class = "noaslist")
  local({
    as.list.noaslist <- function(x, ...) stop("must not be called")
    registerS3method("as.list", "noaslist", as.list.noaslist)
    expect_identical(video_distance(s, s), c(0, 0, 0, 0, 0))
  })
})

test_that("an as.list method applies, and its warnings reach the caller exactly", {
  registerS3method("as.list", "ferrolune_test_sig", function(x, ...) {
    warning("100% converted")
    warning("second")
    sig()
  })
  msgs <- character()
  obj2 <- structure(1, class = "ferrolune_test_sig")
  d <- withCallingHandlers(video_distance(obj2, sig()), warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_identical(d, c(0, 0, 0, 0, 0))
  expect_identical(msgs, c("100% converted", "second"))
})
