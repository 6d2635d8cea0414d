# Searches cut into tiles in this process bind to the one-call result; the
# tiles cover the rows exactly; the tile option; the cost estimate and the
# progress bar it drives.

test_that("tiles of rows cover every row once, the pairs of one set about evenly", {
  for (n in c(0, 1, 2, 7, 100, 1001)) {
    for (count in c(1, 3, 16)) {
      for (upper in c(FALSE, TRUE)) {
        tiles <- Ferrolune:::row_tiles(n, count, upper)
        cuts <- unlist(tiles)
        expect_identical(cuts[[1]], 0)
        expect_identical(cuts[[length(cuts)]], as.double(n))
        expect_true(all(diff(cuts) >= 0))
        expect_true(all(cuts[c(FALSE, TRUE)][-length(tiles)] == cuts[c(TRUE, FALSE)][-1]))
      }
    }
  }
  pairs <- vapply(Ferrolune:::row_tiles(1000, 4, TRUE), function(t) {
    i <- seq.int(t[[1]], length.out = t[[2]] - t[[1]])
    sum(999 - i)
  }, 0)
  expect_lt(max(pairs) / min(pairs), 1.05)
})

test_that("a search in tiles here (as under a progress bar) is the one-call result", {
  x <- planted_signatures(200, seed = 12)
  y <- planted_signatures(60, seed = 13)
  want <- list(near_duplicates(x, within = c(dct = 9, hstrada = 400)),
               near_duplicates(y, x, within = c(dct = 9)),
               nearest_videos(x, y, k = 4, by = "mw"),
               duplicate_groups(x, c(dct = 6)))
  old <- options(ferrolune.search_tiles = 7)
  on.exit(options(old))
  got <- list(near_duplicates(x, within = c(dct = 9, hstrada = 400)),
              near_duplicates(y, x, within = c(dct = 9)),
              nearest_videos(x, y, k = 4, by = "mw"),
              duplicate_groups(x, c(dct = 6)))
  expect_identical(got, want)
  # max_pairs counts over all tiles, and stops at the first tile past it.
  e <- tryCatch(near_duplicates(x, within = c(dct = 64), max_pairs = 3000), error = identity)
  expect_s3_class(e, "ferrolune_too_many_pairs")
  expect_gt(e$found, 3000)
  expect_identical(nrow(near_duplicates(x, within = c(dct = 64), measures = "dct",
                                        max_pairs = 19900)), 19900L)
  # The progress bar path itself (shown only in interactive sessions).
  tiles <- Ferrolune:::row_tiles(200, 5, TRUE)
  bar <- Ferrolune:::tile_apply(tiles, function(t, a) t * a, a = 2, progress = TRUE)
  expect_identical(bar, lapply(tiles, function(t) t * 2))
})

test_that("the cost estimate is a duration and names the method a search would use", {
  x <- unclass(planted_signatures(3000, seed = 14))
  q <- unclass(planted_signatures(2, seed = 15))
  cost <- function(...) .Call(Ferrolune:::FerroluneSearchCost, ...)
  limits <- c(8, NA, NA, NA)
  for (method in 0:2) {
    for (args in list(list(q, x, c(0, 2), limits, NULL, NULL, method),
                      list(x, NULL, c(0, 3000), limits, NULL, NULL, method),
                      list(q, x, c(0, 2), NULL, 10, 0L, method))) {
      got <- do.call(cost, args)
      expect_length(got, 2)
      expect_true(is.finite(got[[1]]) && got[[1]] >= 0)
      if (method == 1) expect_identical(got[[2]], 1)
      if (method == 2) expect_identical(got[[2]], 0)
    }
  }
  # Rows NULL are every row, as the searches ask when they are not cut.
  expect_identical(cost(q, x, NULL, limits, NULL, NULL, 0L), cost(q, x, c(0, 2), limits, NULL, NULL, 0L))
  expect_identical(cost(x, NULL, NULL, NULL, 10, 0L, 0L), cost(x, NULL, c(0, 3000), NULL, 10, 0L, 0L))
  # The whole self-join of 3000 by dct is cheaper through the index.
  expect_identical(cost(x, NULL, c(0, 3000), limits, NULL, NULL, 0L)[[2]], 1)
  # rd over every pair costs more than dct over every pair.
  expect_gt(cost(x, NULL, c(0, 3000), c(NA, NA, 0.1, NA), NULL, NULL, 0L)[[1]],
            cost(x, NULL, c(0, 3000), limits, NULL, NULL, 2L)[[1]])
})

# The options that size the tiles of a search: a count of tiles for every
# search, seconds of work per tile over a scheduler; a bad value is a
# classed error naming the option, never a search cut into NA tiles.

test_that("options(ferrolune.search_tiles) cuts a search into that many tiles, same result", {
  x <- planted_signatures(120, seed = 30)
  want <- near_duplicates(x, within = c(dct = 8))
  for (n in c(1, 5L, 200)) {
    old <- options(ferrolune.search_tiles = n)
    expect_identical(Ferrolune:::tile_count(0, FALSE), as.integer(n))
    expect_identical(near_duplicates(x, within = c(dct = 8)), want)
    options(old)
  }
})

test_that("a tile option that is not one positive number is refused by name", {
  x <- planted_signatures(20, seed = 31)
  cases <- list(list("ferrolune.search_tiles", 0), list("ferrolune.search_tiles", 2.5),
                list("ferrolune.search_tiles", "4"), list("ferrolune.search_tiles", c(2, 3)),
                list("ferrolune.search_tiles", NA_real_), list("ferrolune.search_tiles", Inf),
                list("ferrolune.tile_seconds", -1), list("ferrolune.tile_seconds", NaN))
  for (case in cases) {
    old <- options(stats::setNames(list(case[[2]]), case[[1]]))
    e <- tryCatch(Ferrolune:::tile_option(case[[1]], "a positive number",
                                          whole = case[[1]] == "ferrolune.search_tiles"),
                  error = identity)
    options(old)
    expect_s3_class(e, c("ferrolune_argument_error", "ferrolune_error"))
    expect_identical(e$argument, sprintf("options(%s)", case[[1]]))
  }
  old <- options(ferrolune.search_tiles = "4")
  on.exit(options(old))
  expect_error(near_duplicates(x, within = c(dct = 8)), class = "ferrolune_argument_error")
})

test_that("long searches show progress outside interactive sessions too, unless turned off", {
  skip_if_not_installed("cli")
  expect_false(interactive())
  old <- options(ferrolune.progress = NULL)
  on.exit(options(old))
  expect_true(Ferrolune:::want_progress(10))
  expect_false(Ferrolune:::want_progress(1))
  expect_gt(Ferrolune:::tile_count(10, TRUE), 1)
  options(ferrolune.progress = FALSE)
  expect_false(Ferrolune:::want_progress(10))
})

test_that("the plan check reads its variable as Sys.getenv() does: set and not empty", {
  name <- "FERROLUNE_TEST_PLAN_VARIABLE"
  on.exit(Sys.unsetenv(name))
  is_set <- function() .Call(Ferrolune:::FerroluneEnvSet, name)
  Sys.unsetenv(name)
  expect_false(is_set())
  Sys.setenv(FERROLUNE_TEST_PLAN_VARIABLE = "")
  expect_false(is_set())
  Sys.setenv(FERROLUNE_TEST_PLAN_VARIABLE = "multisession")
  expect_true(is_set())
  expect_error(.Call(Ferrolune:::FerroluneEnvSet, NA_character_), class = "ferrolune_error")
})
