# The searches over Slurm through future.batchtools: the single-process
# results, tile by tile in jobs; a job killed on its node; max_pairs; an
# archive read by jobs, one tile each, while the session adds to it.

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
  writeLines(sprintf("max_pairs: 16 tiles, %d jobs submitted, %.0f pairs counted (one tile in one process: %.0f)",
                     jobs, e$found, one$found), file.path(slurm_state, "max-pairs.txt"))
})

test_that("jobs read an archive by its path, read-only, each from one committed state, while the session adds to it", {
  path <- file.path(slurm_state, "archive")
  signals <- file.path(slurm_state, "archive-signals")
  unlink(c(path, signals), recursive = TRUE)
  dir.create(signals)
  first <- x[1:100000]
  later <- x[100001:200000]
  a <- open_archive(path, create = TRUE, writable = TRUE)
  on.exit(close(a), add = TRUE)
  archive_add(a, first)
  # 4,000 queries from both halves, in 8 tiles; the answer of each tile
  # against the archive before the add (the first half, positions 1 to
  # 100,000) and after it (all 200,000, the later half at 100,001 on).
  q <- x[seq(1, 200000, by = 50)]
  tiles <- split(seq_along(q), rep(1:8, each = length(q) / 8))
  want <- list(before = lapply(tiles, function(t) near_duplicates(q[t], first, within = within)),
               after = lapply(tiles, function(t) near_duplicates(q[t], x, within = within)))
  # The two states differ in every tile (its queries from the later half
  # find themselves there), so a tile's pairs tell which one it read.
  for (k in seq_along(tiles)) expect_gt(max(want$after[[k]]$j), 100000)

  # A job: the archive object `a` travels with it and reopens on the node,
  # read-only, by its path, at the state committed then. Jobs of the first
  # wave tell the session they have opened it and start their search only
  # when the session starts its add, so that the two run at once. (Every
  # value comes in as an argument: the function's own environment is the
  # global one, so that it does not carry this file's collection along.)
  job <- function(k, wait, a, queries, signals, within) {
    n <- length(a)
    writable <- summary(a)$writable
    refused <- tryCatch({
      Ferrolune::archive_add(a, queries[1])
      "added"
    }, error = function(e) class(e))
    if (wait) {
      file.create(file.path(signals, paste0("opened-", k)))
      t0 <- Sys.time()
      while (!file.exists(file.path(signals, "adding"))) {
        if (difftime(Sys.time(), t0, units = "secs") > 300) stop("the session did not start its add in 300 s")
        Sys.sleep(0.02)
      }
    }
    list(n = n, writable = writable, refused = refused,
         pairs = Ferrolune::near_duplicates(queries, a, within = within))
  }
  environment(job) <- globalenv()
  submit <- function(k, wait) {
    future::future(quote(job(k, wait, a, queries, signals, within)), substitute = FALSE,
                   packages = "Ferrolune", seed = NULL,
                   globals = list(job = job, k = k, wait = wait, a = a, queries = q[tiles[[k]]],
                                  signals = signals, within = within))
  }
  got <- with_slurm_plan({
    # The first wave (4 jobs, the node's CPUs) opens the archive before the
    # add. The second is submitted before it too, and its jobs start as
    # the first wave's end: they open the archive before the add's commit
    # or after it.
    wave1 <- lapply(1:4, submit, wait = TRUE)
    t0 <- Sys.time()
    while (length(list.files(signals, "^opened-")) < 4) {
      if (difftime(Sys.time(), t0, units = "secs") > 300) stop("the first jobs did not open the archive in 300 s")
      Sys.sleep(0.1)
    }
    wave2 <- lapply(5:8, submit, wait = FALSE)
    file.create(file.path(signals, "adding"))
    archive_add(a, later)
    c(lapply(wave1, future::value), lapply(wave2, future::value))
  })
  expect_identical(length(a), 200000L)
  for (k in seq_along(tiles)) {
    g <- got[[k]]
    expect_false(g$writable)
    expect_true("ferrolune_archive_read_only" %in% g$refused, label = sprintf("tile %d's add refused", k))
    expect_true(g$n %in% c(100000L, 200000L), label = sprintf("tile %d read %d positions", k, g$n))
    state <- if (g$n == 100000L) "before" else "after"
    expect_identical(g$pairs, want[[state]][[k]], label = sprintf("tile %d (%s the add)", k, state))
  }
  # Jobs that opened the archive before the add answer from that state,
  # though the add ran while they searched.
  read <- vapply(got, `[[`, 0L, "n")
  expect_identical(read[1:4], rep(100000L, 4))
  # Which state each tile read, for the report (tools/slurm.sh prints it).
  writeLines(sprintf("archive: tile %d read %d positions", seq_along(read), read),
             file.path(slurm_state, "archive-states.txt"))
})
