# The searches over Slurm through future.batchtools: the single-process
# results, tile by tile in jobs; a job killed on its node; max_pairs; an
# archive read by the jobs while the session adds to it.

x <- generated_collection(200000, seed = 20)
within <- c(dct = 6, mw = 0.2)

test_that("over Slurm the searches of 200,000 signatures in 8 tiles give the one-process results", {
  q <- x[seq(1, length(x), by = 10)]
  searches <- list(
    near_duplicates = function() near_duplicates(x, within = within),
    near_duplicates_y = function() near_duplicates(q, x, within = c(dct = 4), measures = "rd"),
    nearest_videos = function() nearest_videos(x, k = 3),
    duplicate_groups = function() duplicate_groups(x, within))
  one <- lapply(searches, function(f) elapsed(f()))
  old <- options(ferrolune.search_tiles = 8L)
  on.exit(options(old))
  with_slurm_plan({
    expect_true(Ferrolune:::scheduler_plan_active())
    for (name in names(searches)) {
      got <- NULL
      jobs <- jobs_submitted(got <- elapsed(searches[[name]]()))
      expect_identical(got$value, one[[name]]$value, label = name)
      expect_gte(jobs, 8L)
      record_timing(name, one[[name]]$seconds, got$seconds, jobs)
    }
  })
  # The groups are those of the planted copies, not one big group.
  expect_gt(max(one$duplicate_groups$value), 100000)
})

test_that("a scheduler plan gets one tile per minute of estimated work, at most one per worker", {
  with_slurm_plan(workers = 6L, {
    options(ferrolune.tile_seconds = 60)
    expect_identical(Ferrolune:::tile_count(1, FALSE), 1L)
    expect_identical(Ferrolune:::tile_count(150, FALSE), 3L)
    expect_identical(Ferrolune:::tile_count(1e5, FALSE), 6L)
    options(ferrolune.tile_seconds = 10)
    expect_identical(Ferrolune:::tile_count(150, FALSE), 6L)
    options(ferrolune.tile_seconds = NULL)
    # A search of 200,000 by dct is estimated at well under a minute: one
    # tile, run in this session without a job.
    expect_identical(jobs_submitted(near_duplicates(x, within = within)), 0L)
  })
})

test_that("a job whose R process is killed fails the search with a classed error, and the session goes on", {
  # A helper outside this session waits for a running job of the search,
  # kills its R process (SIGKILL, as the out-of-memory killer would) and
  # writes the job id it killed.
  report <- file.path(slurm_state, "killed-job")
  unlink(report)
  killer <- file.path(slurm_state, "kill-a-job.sh")
  writeLines(c(
    "exec 2>/dev/null",
    "for i in $(seq 1 600); do",
    "  for job in $(squeue -h -t RUNNING -o %i); do",
    "    for env in /proc/[0-9]*/environ; do",
    "      pid=${env#/proc/}; pid=${pid%/environ}",
    "      tr '\\0' '\\n' <\"$env\" 2>/dev/null | grep -qx \"SLURM_JOB_ID=$job\" || continue",
    "      grep -q doJobCollection \"/proc/$pid/cmdline\" 2>/dev/null || continue",
    "      sleep 1; kill -KILL \"$pid\" && echo \"$job $pid\" >\"$1\" && exit 0",
    "    done",
    "  done",
    "  sleep 0.2",
    "done"), killer)
  system2("bash", c(shQuote(killer), shQuote(report)), wait = FALSE)
  old <- options(ferrolune.search_tiles = 8L)
  on.exit(options(old))
  result <- "untouched"
  e <- with_slurm_plan(tryCatch(result <- nearest_videos(x, k = 3), error = identity))
  expect_true(file.exists(report))
  expect_s3_class(e, c("ferrolune_worker_error", "ferrolune_error"))
  expect_match(conditionMessage(e), "failed on a worker of the future plan")
  expect_identical(result, "untouched")
  # The session keeps working, here and over Slurm.
  small <- x[1:2000]
  want <- near_duplicates(small, within = within)
  expect_identical(with_slurm_plan(near_duplicates(small, within = within)), want)
})

test_that("over Slurm max_pairs stops the dispatch of tiles once the count passes it", {
  old <- options(ferrolune.search_tiles = 16L)
  on.exit(options(old))
  # Every tile alone passes max_pairs: in one process the first one ends the
  # search, and the count it reports is that tile's.
  limit <- c(dct = 20)
  one <- tryCatch(near_duplicates(x, within = limit, max_pairs = 1000), error = identity)
  expect_s3_class(one, "ferrolune_too_many_pairs")
  # Four jobs at a time (the node's CPUs): the tiles of the first jobs pass
  # the count, and neither are all 16 tiles submitted nor are all of them
  # run (the count would be about 16 times one tile's).
  with_slurm_plan(workers = 4L, {
    jobs <- jobs_submitted(e <- tryCatch(near_duplicates(x, within = limit, max_pairs = 1000),
                                         error = identity))
  })
  expect_s3_class(e, c("ferrolune_too_many_pairs", "ferrolune_error"))
  expect_lt(jobs, 16L)
  expect_lt(e$found / one$found, 16 - 0.5)
})

test_that("jobs open an archive by its path, read-only, while the session adds to it", {
  ns <- asNamespace("Ferrolune")
  skip_if_not(exists("open_archive", ns) && exists("archive_add", ns),
              "no archive in this build of Ferrolune (open_archive() and archive_add() are missing)")
  path <- file.path(slurm_state, "archive")
  unlink(path, recursive = TRUE)
  first <- x[1:100000]
  later <- x[100001:200000]
  a <- Ferrolune::open_archive(path, create = TRUE)
  Ferrolune::archive_add(a, first)
  q <- x[seq(1, 200000, by = 50)]
  want <- near_duplicates(q, first, within = within)
  old <- options(ferrolune.search_tiles = 8L)
  on.exit(options(old))
  with_slurm_plan({
    f <- future::future(near_duplicates(q, Ferrolune::open_archive(path, read_only = TRUE),
                                        within = within), packages = "Ferrolune")
    Ferrolune::archive_add(a, later)
    got <- future::value(f)
  })
  # One committed state: the first part alone, or both parts.
  both <- near_duplicates(q, x, within = within)
  expect_true(identical(got, want) || identical(got, both))
})
