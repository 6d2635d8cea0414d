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
