test_that("identical signatures are at distance 0 and the result is a bare double(5)", {
  s <- sig()
  d <- video_distance(s, s)
  expect_identical(d, c(0, 0, 0, 0, 0))
  expect_null(attributes(d))
})

test_that("dct is the number of differing bits of the hashes", {
  cases <- list(
    list("0000000000000000", "ffffffffffffffff", 64),
    list("0x1F", "0x0F", 1),
    list("abc", "abc", 0),
    list("", "0x3", 2),
    list("8000000000000000", "0", 1),
    list("123456789abcdef01", "23456789abcdef01", 0),  # only the last 16 digits count
    list(NA_character_, "0", 0),                       # NA reads as the text "NA": no digit
    list("12 34", "12", 0)
  )
  for (k in cases) {
    expect_identical(video_distance(sig(dct = k[[1]]), sig(dct = k[[2]]))[1], k[[3]],
                     label = paste(k[[1]], "vs", k[[2]]))
  }
})

test_that("mw is the fraction of differing bits, -1 when it cannot be compared", {
  expect_identical(video_distance(sig(mw = c(10L, 20L, 30L, 40L, 50L)),
                                  sig(mw = c(50L, 40L, 30L, 20L, 10L)))[2], 0.35)
  expect_identical(video_distance(sig(mw = 1:3), sig(mw = 1:4))[2], -1)
  expect_identical(video_distance(sig(mw = integer()), sig(mw = integer()))[2], -1)
  expect_identical(video_distance(sig(mw = c(15L, 0L)), sig(mw = c(0L, 1L)))[2], 0.3125)
})

test_that("rd is one minus the peak cyclic correlation", {
  rd <- function(a, b) video_distance(sig(rd = a), sig(rd = b))[3]
  expect_equal(rd(c(10L, 20L, 30L, 40L, 50L), c(50L, 40L, 30L, 20L, 10L)), 0.5, tolerance = 1e-15)
  expect_identical(rd(1:4, c(4L, 1L, 2L, 3L)), 0)
  expect_identical(rd(rep(7L, 5), c(1L, 5L, 2L, 8L, 3L)), 1)
  expect_identical(rd(c(1L, 5L, 2L, 8L, 3L), rep(7L, 5)), 1)
  expect_identical(rd(1:6, integer()), 1)
  # A longer first digest is read over the second's length only.
  expect_identical(rd(c(1L, 2L, 3L, 4L, 9L, 9L), 1:4), 0)
  # A shorter first digest cannot be correlated with the second: 1, and
  # nothing beyond it is read.
  expect_identical(rd(1:3, 1:4), 1)
  expect_identical(rd(integer(), 1:4), 1)
})

test_that("hstrada is the sum of absolute byte differences over the common positions", {
  h <- function(a, b) video_distance(sig(hstrada = a), sig(hstrada = b))[4]
  expect_identical(h(c(0L, 255L), c(255L, 0L)), 510)
  expect_identical(h(integer(), 1:10), 0)
  expect_identical(h(c(5L, 5L), c(1L, 1L, 200L, 200L)), 8)  # longer second: its tail unread
  expect_identical(h(c(1L, 1L, 200L, 200L), c(5L, 5L)), 8)  # shorter second: common positions
  expect_identical(h(c(256L, -1L), c(0L, 0L)), 255)        # bytes 0 and 255
})

test_that("hstrada stays exact past the 32-bit range", {
  n <- 9e6  # 9e6 * 255 exceeds 2^31 - 1
  a <- rep(255L, n)
  b <- rep(0L, n)
  expect_identical(video_distance(sig(hstrada = a), sig(hstrada = b))[4], 255 * n)
})

test_that("element 5 is always 0", {
  set.seed(1)
  for (i in 1:20) {
    expect_identical(video_distance(random_signature(), random_signature())[5], 0)
  }
})
