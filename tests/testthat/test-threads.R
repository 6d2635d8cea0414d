# Tiles run side by side on one machine share its cores: each gets at most
# its share of them, at least one thread, never more than asked for.

test_that("each of the workers on one machine gets its share of the cores", {
  cases <- data.frame(
    threads = c(8, 1024, 3, 8, 8, 16, 1),
    workers = c(2, 2, 2, 16, 1, 1, 4),
    cores = c(15, 15, 15, 15, 15, 15, 2),
    want = c(7, 7, 3, 1, 8, 15, 1))
  for (r in seq_len(nrow(cases))) {
    with(cases[r, ], expect_identical(Ferrolune:::tile_threads(threads, workers, cores), as.integer(want),
                                      label = sprintf("%d threads, %d workers, %d cores", threads, workers, cores)))
  }
})

test_that("only a cluster's nodes on this host are counted, and only `threads` is changed", {
  node <- function(host) structure(list(con = NULL, host = host, rank = 1L), class = "SOCKnode")
  cl <- structure(list(node("localhost"), node("127.0.0.1"), node("far.invalid")),
                  class = c("SOCKcluster", "cluster"))
  expect_identical(Ferrolune:::cluster_local_workers(cl), 2L)
  expect_identical(Ferrolune:::cluster_local_workers(cl[3]), 0L)
  args <- list(query = "x", threads = 1024L)
  shared <- Ferrolune:::share_threads(args, 2L)
  expect_identical(shared, list(query = "x", threads = Ferrolune:::tile_threads(1024L, 2L)))
  expect_identical(Ferrolune:::share_threads(args, 0L), args)
  expect_identical(Ferrolune:::share_threads(list(query = "x"), 2L), list(query = "x"))
})

test_that("the tiles on a multisession plan's workers are given their share, not `threads` each", {
  skip_on_cran()
  skip_if_not_installed("future")
  oplan <- future::plan(future::multisession, workers = 2, rscript_libs = .libPaths())
  on.exit(future::plan(oplan), add = TRUE)
  got <- Ferrolune:::tile_apply(as.list(1:4), function(tile, threads) c(tile, threads), threads = 1024L)
  share <- Ferrolune:::tile_threads(1024L, 2L)
  expect_lt(share, 1024L)
  expect_identical(got, lapply(1:4, function(k) c(k, share)))
})
