# near_duplicates() against a brute-force filter of the full matrices.

test_that("the pairs and values are the filtered full matrix, for every method and thread count", {
  x <- planted_signatures(90, seed = 1)
  y <- planted_signatures(140, seed = 2, named = FALSE)
  m <- all_pairs(x, y)
  # Limits at exact values that occur, so that the boundary decides.
  on_value <- function(v) sort(unique(v[v > 0]))[[3]]
  cases <- list(
    list(within = c(dct = 8)),
    list(within = c(dct = 0)),
    list(within = c(dct = on_value(m$dct), mw = on_value(m$mw))),
    list(within = list(mw = on_value(m$mw)), measures = "rd"),              # no dct: scans
    list(within = c(hstrada = on_value(m$hstrada), rd = on_value(m$rd)), measures = character()),
    list(within = c(dct = 64, mw = 1)),                                     # mw -1 never within
    list(within = c(rd = 0, hstrada = 0)))                                  # exact copies only
  for (case in cases) {
    for (other in list(NULL, y)) {
      want <- brute_near(x, other, case$within, if (is.null(case$measures)) search_measures else case$measures)
      methods <- if ("dct" %in% names(case$within)) c("auto", "index", "scan") else c("auto", "scan")
      for (method in methods) {
        for (threads in c(1, 3)) {
          got <- near_duplicates(x, other, within = case$within, measures = case$measures,
                                 threads = threads, method = method)
          expect_identical(got, want, label = sprintf("%s, %s, %d threads, y %s",
                                                      deparse(case$within), method, threads,
                                                      if (is.null(other)) "NULL" else "given"))
        }
      }
    }
  }
  # mw -1 pairs exist in the fixture and are never kept.
  expect_true(any(m$mw == -1))
})

test_that("exact duplicates of the extreme hashes are found by every method", {
  # All ones is the largest key an index can hold (an exact search looks the
  # whole hash up as one key), all zeros the smallest.
  hashes <- c("0xffffffffffffffff", "0x0000000000000000", "0xffffffffffffffff", "0x7fffffffffffffff",
              "0x0000000000000000", "0xfffffffffffffffe", "0x0123456789abcdef")
  s <- signature_set(lapply(hashes, function(h) list(dct = h, mw = 1:8, rd = 1:4, hstrada = 1:4)))
  for (within in list(c(dct = 0), c(dct = 1))) {
    want <- brute_near(s, NULL, within)
    for (method in c("auto", "index", "scan")) {
      expect_identical(near_duplicates(s, within = within, method = method), want,
                       label = paste(deparse(within), method))
    }
  }
  exact <- near_duplicates(s, within = c(dct = 0))
  expect_identical(list(i = exact$i, j = exact$j), list(i = 1:2, j = c(3L, 5L)))
  expect_identical(unclass(duplicate_groups(s, c(dct = 0))), c(1L, 2L, 1L, 3L, 2L, 4L, 5L))
})

test_that("empty sets, sets of one, lists and single signatures", {
  s <- signature_set(ferrolune_samples())
  none <- s[0]
  for (case in list(list(none, NULL), list(none, s), list(s, none), list(s[1], NULL))) {
    got <- near_duplicates(case[[1]], case[[2]], within = c(dct = 64))
    expect_identical(got, brute_near(case[[1]], case[[2]], c(dct = 64)))
    expect_identical(nrow(got), 0L)
    expect_identical(vapply(got, typeof, ""), c(i = "integer", j = "integer", x = "character",
                                                y = "character", dct = "double", mw = "double",
                                                rd = "double", hstrada = "double"))
  }
  one <- near_duplicates(ferrolune_samples()$beach, ferrolune_samples(), within = c(dct = 12),
                         measures = "dct")
  expect_identical(one$y, c("beach", "beach_reencoded", "beach_cropped", "beach_trimmed"))
  expect_identical(one$x, rep(NA_character_, 4))   # a single signature has no name
  expect_identical(one$i, rep(1L, 4))
})

test_that("more pairs than max_pairs stop with a classed error saying how many were found", {
  x <- planted_signatures(200, seed = 3)
  all <- nrow(near_duplicates(x, within = c(dct = 64), measures = "dct"))
  expect_identical(all, 19900L)
  for (method in c("index", "scan")) {
    e <- tryCatch(near_duplicates(x, within = c(dct = 64), max_pairs = 100, method = method,
                                  threads = 2), error = identity)
    expect_s3_class(e, c("ferrolune_too_many_pairs", "ferrolune_error"))
    expect_gt(e$found, 100)
    expect_match(conditionMessage(e), "more than `max_pairs` = 100 pairs", fixed = TRUE)
    expect_match(conditionMessage(e), sprintf("(%s found", format(e$found, big.mark = ",")), fixed = TRUE)
    expect_match(conditionMessage(e), "raise `max_pairs =`", fixed = TRUE)
  }
  # Exactly max_pairs pairs is allowed.
  expect_identical(nrow(near_duplicates(x, within = c(dct = 64), measures = "dct", max_pairs = all)), all)
  expect_s3_class(tryCatch(near_duplicates(x, within = c(dct = 64), max_pairs = all - 1),
                           error = identity), "ferrolune_too_many_pairs")
})

test_that("bad arguments are classed errors naming the argument and showing the value", {
  s <- signature_set(ferrolune_samples())
  cases <- list(
    list(quote(near_duplicates(s)), "within"),
    list(quote(near_duplicates(s, within = c(8))), "within"),
    list(quote(near_duplicates(s, within = c(dct = NA))), "within"),
    list(quote(near_duplicates(s, within = c(dct = 1, dct = 2))), "within"),
    list(quote(near_duplicates(s, within = "dct")), "within"),
    list(quote(near_duplicates(s, within = c(dct = 1), measures = "hash")), "measures"),
    list(quote(near_duplicates(s, within = c(dct = 1), threads = 0)), "threads"),
    list(quote(near_duplicates(s, within = c(dct = 1), threads = NA)), "threads"),
    list(quote(near_duplicates(s, within = c(dct = 1), method = "fast")), "method"),
    list(quote(near_duplicates(s, within = c(mw = 0.1), method = "index")), "method"),
    list(quote(near_duplicates(s, within = c(dct = 1), max_pairs = -1)), "max_pairs"),
    list(quote(near_duplicates(NULL, within = c(dct = 1))), "x"),
    list(quote(nearest_videos(s, k = -1)), "k"),
    list(quote(nearest_videos(s, k = 1.5)), "k"),
    list(quote(nearest_videos(s, by = "size")), "by"),
    list(quote(nearest_videos(s, by = "mw", method = "index")), "method"),
    list(quote(duplicate_groups(s, within = list(dct = "a"))), "within"),
    list(quote(duplicate_groups(s, within = c(dct = 1), threads = 2000)), "threads"))
  for (case in cases) {
    e <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(e, "ferrolune_error")
    expect_identical(e$argument, case[[2]], label = deparse(case[[1]]))
    expect_match(conditionMessage(e), paste0("`", case[[2]], "`"), fixed = TRUE)
  }
  expect_match(conditionMessage(tryCatch(near_duplicates(s, within = c(dct = 1), threads = 0),
                                         error = identity)), "not 0$")
  # A damaged set is refused by the C++ before the damaged part is read.
  bad <- unclass(s)
  bad$mw_len[2] <- 1e6L
  expect_error(near_duplicates(structure(bad, class = "ferrolune_set"), within = c(dct = 1, mw = 1)),
               class = "std::invalid_argument")
})

test_that("a self-join under a progress bar is one call that moves it; x against y keeps its tiles", {
  skip_if_not_installed("cli")
  x <- planted_signatures(200, seed = 22)
  y <- planted_signatures(150, seed = 23)
  within <- c(dct = 9, mw = 0.2)
  calls <- calls_under_progress("native_near_duplicates", near_duplicates(x, within = within),
                                brute_near(x, NULL, within))
  expect_identical(calls, list(list(tile = NULL, progress = TRUE)))
  calls <- calls_under_progress("native_near_duplicates", near_duplicates(x, y, within = within),
                                brute_near(x, y, within))
  expect_gt(length(calls), 1)
  expect_false(any(vapply(calls, function(k) k$progress, TRUE)))
})
