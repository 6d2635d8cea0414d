# Searches of an archive as the tasks of one job array, over every node:
# each task reopens the archive by its path at the state the session's
# object holds, though a writer has committed more since; the results are
# those of one process over that state.

x <- generated_collection(200000, seed = 22)
within <- c(dct = 6, mw = 0.2)

test_that("archive searches as jobs read the session's committed state and give the one-process results", {
  path <- file.path(shared, "archive-jobs")
  unlink(path, recursive = TRUE)
  w <- open_archive(path, create = TRUE, writable = TRUE)
  on.exit(close(w), add = TRUE)
  archive_add(w, x[1:80000])
  archive_add(w, x[80001:160000])
  # The session's object: the state of 160,000 members in two segments.
  a <- open_archive(path)
  on.exit(close(a), add = TRUE)
  q <- x[seq(2, 200000, by = 20)]
  searches <- list(
    "near_duplicates(q, a)" = function() near_duplicates(q, a, within = within),
    "near_duplicates(a, within)" = function() near_duplicates(a, within = within),
    "nearest_videos(q, a)" = function() nearest_videos(q, a, k = 3),
    "duplicate_groups(a, within)" = function() duplicate_groups(a, within))
  one <- lapply(searches, function(f) f())
  # A writer commits the rest: jobs that read the newest state would find
  # the later members (positions past 160,000).
  archive_add(w, x[160001:200000])
  expect_identical(length(w), 200000L)
  expect_identical(length(a), 160000L)
  old <- options(ferrolune.search_tiles = 6L)
  on.exit(options(old), add = TRUE)
  with_slurm_plan({
    for (name in names(searches)) {
      forget_dispatch()
      got <- searches[[name]]()
      expect_identical(got, one[[name]], label = name)
      d <- dispatch()
      expect_identical(d$jobs, 6L, label = name)
      expect_identical(d$nodes, c("node1", "node2", "node3"), label = name)
      report_dispatch(paste("archive", name))
    }
  })
  # The searches found pairs and groups to compare (the planted copies).
  expect_gt(nrow(one[["near_duplicates(a, within)"]]), 10000)
  expect_lt(max(one[["near_duplicates(q, a)"]]$j), 160001)
  expect_no_registry()
})
