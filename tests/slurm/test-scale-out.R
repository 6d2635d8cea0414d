# The searches over the Slurm cluster: the single-process results, tile by
# tile in the tasks of one job array, over every node; when a search is
# sent out; max_pairs; an archive read by jobs, one tile each, while the
# session adds to it.

x <- generated_collection(200000, seed = 20)
within <- c(dct = 6, mw = 0.2)

q <- x[seq(1, length(x), by = 10)]
searches <- list(
  near_duplicates = function() near_duplicates(x, within = within),
  near_duplicates_y = function() near_duplicates(q, x, within = c(dct = 4), measures = "rd"),
  nearest_videos = function() nearest_videos(x, k = 3),
  duplicate_groups = function() duplicate_groups(x, within))
one <- lapply(searches, function(f) elapsed(f()))

test_that("over Slurm the searches of 200,000 signatures in 8 tiles give the one-process results, over every node", {
  old <- options(ferrolune.search_tiles = 8L)
  on.exit(options(old))
  with_slurm_plan({
    for (name in names(searches)) {
      forget_dispatch()
      got <- elapsed(searches[[name]]())
      expect_identical(got$value, one[[name]]$value, label = name)
      d <- dispatch()
      # One array of 8 tasks, no retry, run over all three nodes.
      expect_identical(c(d$tiles, d$jobs), c(8L, 8L), label = name)
      expect_identical(d$nodes, c("node1", "node2", "node3"), label = name)
      report_dispatch(name)
      record_timing(name, one[[name]]$seconds, got$seconds, d$jobs, slurm_cpus())
    }
  })
  # The groups are those of the planted copies, not one big group.
  expect_gt(max(one$duplicate_groups$value), 100000)
  expect_no_registry()
})

test_that("a search is sent as jobs when each job's estimated work pays for its overhead", {
  with_slurm_plan(workers = 6L, {
    old <- options(ferrolune.job_seconds = 5)
    on.exit(options(old))
    expect_identical(as.integer(Ferrolune:::tile_count(1, FALSE)), 1L)
    expect_identical(as.integer(Ferrolune:::tile_count(12, FALSE)), 2L)
    expect_identical(as.integer(Ferrolune:::tile_count(1e5, FALSE)), 6L)
    options(ferrolune.job_seconds = NULL)
    # By dct the self-join of 200,000 is estimated at well under one job's
    # overhead: it runs in this session, no job sent.
    forget_dispatch()
    expect_identical(near_duplicates(x, within = within), near_duplicates(x, within = within, threads = 2))
    expect_null(dispatch())
    # The nearest by hstrada (a scan) of 80,000 is estimated at several
    # times one job's overhead (on the one thread a task has): it goes out
    # as jobs.
    got <- nearest_videos(x[1:80000], k = 3, by = "hstrada", threads = 1)
    expect_gte(dispatch()$jobs, 2L)
    report_dispatch("nearest_videos by hstrada, tiles by estimate")
  })
  expect_identical(got, nearest_videos(x[1:80000], k = 3, by = "hstrada"))
})

test_that("over Slurm max_pairs ends the search once the count passes it, the other tasks cancelled", {
  old <- options(ferrolune.search_tiles = 16L)
  on.exit(options(old))
  # Every tile alone passes max_pairs: in one process the first one ends the
  # search, and the count it reports is that tile's.
  limit <- c(dct = 20)
  one <- tryCatch(near_duplicates(x, within = limit, max_pairs = 1000), error = identity)
  expect_s3_class(one, "ferrolune_too_many_pairs")
  # Four tasks at a time: the first results pass the count, and the search
  # ends before all 16 tiles have run.
  forget_dispatch()
  e <- with_slurm_plan(workers = 4L,
                       tryCatch(near_duplicates(x, within = limit, max_pairs = 1000), error = identity))
  expect_s3_class(e, c("ferrolune_too_many_pairs", "ferrolune_error"))
  d <- dispatch()
  expect_lt(d$results, 16L)
  expect_lt(e$found / one$found, 16 - 0.5)
  expect_identical(tasks_in("PD,R"), character())
  expect_no_registry()
  writeLines(sprintf("max_pairs: 16 tiles, %d results collected, %.0f pairs counted (one tile in one process: %.0f)",
                     d$results, e$found, one$found), file.path(shared, "max-pairs.txt"))
})

test_that("jobs read an archive by its path, read-only, each from one committed state, while the session adds to it", {
  path <- file.path(shared, "archive")
  signals <- file.path(shared, "archive-signals")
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
  # future.batchtools keeps its registries in a directory of its own
  # under the registries' one for the rest of the session: removed after
  # this test, so that the later tests find none of theirs left.
  before <- list.files(registries, full.names = TRUE, all.files = TRUE, no.. = TRUE)
  on.exit(unlink(setdiff(list.files(registries, full.names = TRUE, all.files = TRUE, no.. = TRUE), before),
                 recursive = TRUE), add = TRUE)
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
             file.path(shared, "archive-states.txt"))
})
