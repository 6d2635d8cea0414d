# video_distance(): the five values, how each argument is read, the fixed
# failure texts, a plain R reference, and R's limits on what it is given.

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

# video_distance() against a plain R computation of the five values.

test_that("random signature pairs agree with the plain R reference", {
  set.seed(20261222)
  for (i in 1:300) {
    shape <- sample(4, 1)
    if (shape == 1) {       # typical, equal lengths
      a <- random_signature(); b <- random_signature()
    } else if (shape == 2) { # short and unequal lengths
      a <- random_signature(sample(0:6, 1), sample(0:9, 1), sample(0:9, 1))
      b <- random_signature(sample(0:6, 1), sample(0:9, 1), sample(0:9, 1))
    } else if (shape == 3) { # few distinct values: ties and constant digests
      n <- sample(1:12, 1)
      a <- random_signature(n, n, n, range = 2L); b <- random_signature(n, n, n, range = 2L)
    } else {                 # out-of-byte integers and NA
      a <- random_signature(); b <- random_signature()
      a$mw <- a$mw + sample(c(-512L, 0L, 256L), 1)
      b$rd[sample(length(b$rd), 3)] <- NA
    }
    got <- video_distance(a, b)
    want <- ref_distance(a, b)
    expect_identical(got[-3], want[-3], label = sprintf("pair %d", i))
    expect_equal(got[3], want[3], tolerance = 1e-12, label = sprintf("pair %d rd", i))
  }
})

test_that("a vector longer than R's standard length is refused, not miscounted", {
  skip_on_cran()
  skip_if(Sys.getenv("FERROLUNE_SKIP_HUGE") != "", "huge allocations disabled")
  big <- tryCatch(raw(2^31), error = function(e) NULL)
  skip_if(is.null(big), "cannot allocate 2 GiB")
  e <- tryCatch(video_distance(sig(mw = big), sig()), error = identity)
  rm(big)
  gc()
  expect_s3_class(e, "error")
  expect_match(conditionMessage(e), "\"mw\" has more than 2147483647 elements")
})
