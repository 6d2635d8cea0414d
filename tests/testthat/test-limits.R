# Limits: a value that is 0 up to rounding is within, mw's -1 never is, and
# a limit outside its measure's range is refused wherever limits are read.

rd_signature <- function(rd) list(dct = "0", mw = 1L, rd = rd, hstrada = 1L)

test_that("a digest against a rotation of itself is within rd = 0, mw's -1 is not", {
  # Rotations whose rd comes out below 0 by rounding: a short digest (-2^-52)
  # and a long one (-14 * 2^-52, past a tolerance of a few ulps).
  short <- c(62L, 160L, 2L, 56L, 169L, 46L, 15L, 20L, 106L, 114L, 227L, 105L)
  set.seed(30)
  long <- sample(0:255, 5000, TRUE)
  x <- list(short = rd_signature(short), long = rd_signature(long))
  y <- list(short = rd_signature(short[c(6:12, 1:5)]),
            long = rd_signature(long[c(2001:5000, 1:2000)]))
  rd <- c(video_distance(x$short, y$short)[3], video_distance(x$long, y$long)[3])
  expect_identical(rd, c(-1, -14) * .Machine$double.eps)  # the comparison's values, unchanged

  p <- video_distances(x, y, "rd", format = "long", within = c(rd = 0))
  expect_identical(list(p$i, p$j, p$x, p$y), list(1:2, 1:2, names(x), names(y)))
  expect_identical(p$rd, rd)  # kept, and as computed
  expect_identical(Ferrolune:::pair_kinds(p, list(rd = 0)),
                   factor(rep("within the limits", 2), c("within the limits", "beyond")))

  # mw's -1 (lengths differ) stays out of every limit, 0 of them included.
  a <- list(one = sig(mw = 1:4), two = sig(mw = 1:5))
  q <- video_distances(a, a, c("dct", "mw"), format = "long", within = c(mw = 1))
  expect_identical(q$mw, c(0, 0))
  expect_identical(q$i, q$j)
  all <- video_distances(a, a, "mw", format = "long")
  expect_identical(as.character(Ferrolune:::pair_kinds(all, list(mw = 1))),
                   c("within the limits", "beyond", "beyond", "within the limits"))
})

test_that("limits outside a measure's range are refused, naming the measure and the range", {
  s <- signature_set(ferrolune_samples()[1:4])
  p <- video_distances(s, s, format = "long")
  bad <- list(list(dct = -1, range = c(0, 64)), list(dct = 65, range = c(0, 64)),
              list(mw = -0.1, range = c(0, 1)), list(mw = 5, range = c(0, 1)),
              list(rd = 1.5, range = c(0, 1)), list(rd = NaN, range = c(0, 1)),
              list(hstrada = -2, range = c(0, Inf)), list(dct = Inf, range = c(0, 64)))
  calls <- list(
    near_duplicates = function(w) near_duplicates(s, within = w),
    `near_duplicates (two sets)` = function(w) near_duplicates(s[1], s, within = w),
    duplicate_groups = function(w) duplicate_groups(s, within = w),
    video_distances = function(w) video_distances(s, s, format = "long", within = w),
    cluster_video_distances = function(w) {
      # Checked before any worker is asked.
      cluster_video_distances(structure(list(1), class = c("SOCKcluster", "cluster")), s, s,
                              format = "long", within = w)
    },
    plot = function(w) plot(p, within = w))
  for (b in bad) {
    m <- names(b)[[1]]
    w <- c(b[[1]], dct = if (m != "dct") 10)  # beside a good limit
    names(w)[[1]] <- m
    for (f in names(calls)) {
      e <- tryCatch(calls[[f]](w), error = identity)
      label <- sprintf("%s(within = c(%s = %s))", f, m, format(b[[1]]))
      expect_s3_class(e, c("ferrolune_limit_error", "ferrolune_argument_error", "ferrolune_error"))
      expect_identical(list(e$argument, e$measure, e$range), list("within", m, b$range),
                       label = label)
      expect_match(conditionMessage(e), sprintf("`within` gives %s = %s, outside", m,
                                                format(b[[1]])), fixed = TRUE, label = label)
    }
  }
  # The ends of each range are limits like any other.
  expect_identical(nrow(near_duplicates(s, within = c(dct = 64, mw = 1, rd = 1, hstrada = 0))), 0L)
  expect_identical(nrow(near_duplicates(s, within = c(dct = 0, hstrada = Inf))), 0L)
  expect_identical(nrow(near_duplicates(s, within = c(dct = 64))), 6L)
})
