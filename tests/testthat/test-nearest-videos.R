# nearest_videos() against brute-force orderings of the full matrices.

test_that("the k nearest by every measure, ties to the lower position, mw -1 last", {
  x <- planted_signatures(30, seed = 4)
  y <- planted_signatures(120, seed = 5)
  for (by in search_measures) {
    for (other in list(NULL, y)) {
      for (k in c(0, 1, 7, 29, 200)) {
        want <- brute_nearest(x, other, k, by)
        methods <- if (by == "dct") c("auto", "index", "scan") else c("auto", "scan")
        for (method in methods) {
          for (threads in c(1, 4)) {
            got <- nearest_videos(x, other, k = k, by = by, threads = threads, method = method)
            expect_identical(got, want, label = sprintf("by %s, k %d, %s, %d threads, y %s", by,
                                                        k, method, threads,
                                                        if (is.null(other)) "NULL" else "given"))
          }
        }
      }
    }
  }
  # The measures asked for come beside `by`, in the usual order.
  got <- nearest_videos(x, y, k = 3, by = "rd", measures = "dct")
  expect_identical(names(got), c("i", "j", "rank", "x", "y", "dct", "rd"))
})

test_that("few queries over many targets split the targets and merge to the same answer", {
  y <- planted_signatures(9000, seed = 6, named = FALSE)
  x <- y[c(5, 4000)]
  want <- brute_nearest(x, y, 12, "mw", "mw")
  for (threads in c(1, 6)) {
    expect_identical(nearest_videos(x, y, k = 12, by = "mw", measures = character(),
                                    threads = threads), want)
  }
})

test_that("empty sets and sets of one", {
  s <- signature_set(ferrolune_samples())
  expect_identical(nearest_videos(s[0], s), brute_nearest(s[0], s, 10, "dct"))
  expect_identical(nrow(nearest_videos(s, s[0])), 0L)
  expect_identical(nrow(nearest_videos(s[1])), 0L)  # no other member
  one <- nearest_videos(s[1], s, k = 2, measures = character())
  expect_identical(one$j, 1:2)
  expect_identical(one$rank, 1:2)
})
