# Threads: ferrolune_threads() and the defaults every threaded function
# takes from it; tiles run side by side on one machine share its cores: each
# gets at most its share of them, at least one thread, never more than asked for.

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

# `code` run with the option ferrolune.threads and the environment variables
# `env` (NA: unset) as given, everything restored after.
with_threads_settings <- function(option, env, code) {
  old_option <- options(ferrolune.threads = option)
  old_env <- Sys.getenv(names(env), unset = NA, names = TRUE)
  on.exit({
    options(old_option)
    for (v in names(old_env)) {
      if (is.na(old_env[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old_env[v]))
    }
  })
  for (v in names(env)) {
    if (is.na(env[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(env[v]))
  }
  force(code)
}

test_that("ferrolune_threads(): the option, then the variable, then R CMD check's limit, then every core", {
  # The cores with no check's limit (R CMD check sets one for its tests).
  cores <- with_threads_settings(NULL, c(`_R_CHECK_LIMIT_CORES_` = NA), min(Ferrolune:::local_cores(), 1024L))
  cases <- list(
    list(option = NULL, env = NA, check = NA, want = cores),
    list(option = 3, env = "5", check = NA, want = min(3L, cores)),
    list(option = 1e6, env = NA, check = NA, want = cores),
    list(option = NULL, env = "2", check = "TRUE", want = min(2L, cores)),
    list(option = NULL, env = "100000", check = NA, want = cores),
    list(option = NULL, env = NA, check = "TRUE", want = min(2L, cores)),
    list(option = NULL, env = NA, check = "false", want = cores)
  )
  for (k in cases) {
    with_threads_settings(k$option, c(FERROLUNE_THREADS = k$env, `_R_CHECK_LIMIT_CORES_` = k$check), {
      expect_identical(ferrolune_threads(), as.integer(k$want), info = deparse(k))
    })
  }
  bad <- list(list(option = "4", env = NA, arg = "options(ferrolune.threads)"),
              list(option = 0, env = NA, arg = "options(ferrolune.threads)"),
              list(option = NULL, env = "many", arg = "FERROLUNE_THREADS"),
              list(option = NULL, env = "2.5", arg = "FERROLUNE_THREADS"))
  for (k in bad) {
    with_threads_settings(k$option, c(FERROLUNE_THREADS = k$env, `_R_CHECK_LIMIT_CORES_` = NA), {
      e <- tryCatch(ferrolune_threads(), error = identity)
      expect_s3_class(e, "ferrolune_argument_error")
      expect_identical(e$argument, k$arg)
    })
  }
})

test_that("the count of cores, kept for the process, follows options(mc.cores) as it changes", {
  skip_if_not_installed("future")
  cores <- Ferrolune:::local_cores()
  for (k in c(1L, 2L)) {
    old <- options(mc.cores = k)
    got <- Ferrolune:::local_cores()
    options(old)
    expect_identical(got, min(k, cores))
  }
  expect_identical(Ferrolune:::local_cores(), cores)
})

test_that("every threaded function takes its default threads from ferrolune_threads()", {
  s <- signature_set(ferrolune_samples())
  a <- open_archive(archive_dir(), create = TRUE, writable = TRUE)
  on.exit(close(a))
  archive_add(a, s)
  old <- options(ferrolune.threads = "bad")
  on.exit(options(old), add = TRUE)
  calls <- list(
    function() near_duplicates(s, within = c(dct = 8)),
    function() near_duplicates(s, a, within = c(dct = 8)),
    function() nearest_videos(s, k = 1),
    function() nearest_videos(s, a, k = 1),
    function() duplicate_groups(s, within = c(dct = 8)),
    function() duplicate_groups(a, within = c(dct = 8)),
    function() video_distances(s, s),
    function() video_dist(s)
  )
  for (f in calls) {
    e <- tryCatch(f(), error = identity)
    expect_s3_class(e, "ferrolune_argument_error")
    expect_identical(e$argument, "options(ferrolune.threads)", info = deparse(body(f)))
  }
  options(ferrolune.threads = 2)
  expect_identical(near_duplicates(s, within = c(dct = 8)), near_duplicates(s, within = c(dct = 8), threads = 1))
})
