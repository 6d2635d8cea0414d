# The searches and cluster_video_distances() over workers: a future plan, a
# parallel cluster started without R_LIBS, refused clusters, interrupts,
# and workers that fail.

# Runs an R script in a child session without R_LIBS (the library is given
# to it as its first argument) and returns its output lines.
run_without_r_libs <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(lines, script)
  lib <- normalizePath(find.package("Ferrolune"), mustWork = TRUE)
  suppressWarnings(system2("env", c("-u", "R_LIBS", "R_LIBS_USER=NULL",
                                    shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script),
                                    shQuote(dirname(lib))), stdout = TRUE, stderr = TRUE))
}

test_that("under a future plan the searches give the single-process results", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  x <- planted_signatures(300, seed = 10)
  y <- planted_signatures(80, seed = 11, named = FALSE)
  want <- list(near_duplicates(x, within = c(dct = 8, mw = 0.3)),
               near_duplicates(y, x, within = c(dct = 10), method = "scan"),
               nearest_videos(y, x, k = 5, by = "hstrada"),
               nearest_videos(x, k = 3),
               duplicate_groups(x, c(dct = 7)))
  oplan <- future::plan(future::multisession, workers = 2, rscript_libs = .libPaths())
  on.exit(future::plan(oplan), add = TRUE)
  expect_true(Ferrolune:::future_plan_active())
  got <- list(near_duplicates(x, within = c(dct = 8, mw = 0.3)),
              near_duplicates(y, x, within = c(dct = 10), method = "scan"),
              nearest_videos(y, x, k = 5, by = "hstrada"),
              nearest_videos(x, k = 3),
              duplicate_groups(x, c(dct = 7)))
  expect_identical(got, want)
  # The limit on pairs holds over the workers too.
  expect_s3_class(tryCatch(near_duplicates(x, within = c(dct = 64), max_pairs = 1000),
                           error = identity), "ferrolune_too_many_pairs")
})

test_that("an archive's searches run as tiles on a plan's workers, at the session's commit", {
  skip_on_cran()
  skip_if_not_installed("future")
  s <- planted_signatures(220, seed = 12)
  q <- c(planted_signatures(30, seed = 13), s[c(7, 140)])
  a <- archive_of(s, c(120, 70, 30), removed = c(7, 8, 150))
  on.exit(close(a), add = TRUE)
  w <- c(dct = 9, mw = 0.3)
  searches <- function(x) {
    list(near_duplicates(x, within = w), near_duplicates(q, x, within = w),
         nearest_videos(q, x, k = 3), nearest_videos(x, k = 2, by = "hstrada"),
         duplicate_groups(x, within = w))
  }
  want <- searches(a)
  old <- options(ferrolune.search_tiles = 4)
  on.exit(options(old), add = TRUE)
  oplan <- future::plan(future::multisession, workers = 2, rscript_libs = .libPaths())
  on.exit(future::plan(oplan), add = TRUE)
  xo <- Ferrolune:::search_operand(a, "x")
  expect_true(Ferrolune:::search_plan(xo, NULL, limits = Ferrolune:::check_within(w))$remote)
  expect_identical(searches(a), want)
  expect_error(near_duplicates(a, within = c(dct = 64), max_pairs = 500), class = "ferrolune_too_many_pairs")
  # A reader's commit is what the workers read, those that opened it and
  # new ones alike, though a writer has moved the archive on.
  reader <- open_archive(a$path)
  on.exit(close(reader), add = TRUE)
  copies <- q[1:3]
  names(copies) <- c("copy1", "copy2", "copy3")
  archive_add(a, copies)
  expect_identical(near_duplicates(q, reader, within = w), want[[2]])
  future::plan(future::multisession, workers = 2, rscript_libs = .libPaths())
  expect_identical(near_duplicates(q, reader, within = w), want[[2]])
  expect_false(identical(near_duplicates(q, a, within = w), want[[2]]))
})

test_that("the documented cluster recipe reaches workers started without R_LIBS", {
  skip_on_cran()
  out <- run_without_r_libs(c(
    "lib <- commandArgs(TRUE)[[1]]",
    ".libPaths(c(lib, .libPaths()))",
    "library(Ferrolune)",
    "cl <- parallel::makePSOCKcluster(2)",
    "parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())",
    "s <- signature_set(ferrolune_samples())",
    "a <- cluster_video_distances(cl, s[1:3], s, c('dct', 'mw'))",
    "b <- cluster_video_distances(cl, s, s, 'dct', format = 'long', within = c(dct = 12))",
    "parallel::stopCluster(cl)",
    "ok <- identical(a, video_distances(s[1:3], s, c('dct', 'mw'))) &&",
    "  identical(b, video_distances(s, s, 'dct', format = 'long', within = c(dct = 12)))",
    "cat(if (ok) 'recipe ok' else 'recipe differs', '\\n')"))
  expect_true(any(grepl("^recipe ok", out)), label = paste(out, collapse = "\n"))
})

test_that("a NULL or empty cluster is refused rather than computed locally", {
  s <- signature_set(ferrolune_samples())
  empty <- structure(list(), class = c("SOCKcluster", "cluster"))
  for (cl in list(NULL, empty, "localhost")) {
    e <- tryCatch(cluster_video_distances(cl, s[1], s), error = identity)
    expect_s3_class(e, c("ferrolune_cluster_error", "ferrolune_error"))
    expect_identical(e$argument, "cl")
  }
})

test_that("an interrupt stops a threaded search at once, and nothing is held afterwards", {
  skip_on_cran()
  skip_if(.Platform$OS.type != "unix", "sends SIGINT")
  skip_if_not(has_proc_stat(), "no /proc to read a process's CPU time from")
  # A child session runs a search of minutes (all pairs of 3000 long
  # digests by rd), is interrupted once it has done a second and a half of
  # it, and reports the CPU time it had used when its handler ran and the
  # memory in use before and after (after gc()), with a refused max_pairs
  # and failing calls in between. What it computed between the signal and
  # the handler is the CPU time it used in between, however long a loaded
  # machine made it wait.
  threads <- c(1, 4)
  got <- interrupted_children(c(
    "set.seed(1)",
    "s <- signature_set(replicate(3000, list(dct = 'ff', mw = 1:72, rd = sample(256, 300, TRUE),",
    "                                        hstrada = 1:128), simplify = FALSE))",
    "mem <- function() { g <- gc(full = TRUE); sum(g[, 2]) }",
    "for (k in 1:3) try(near_duplicates(s, within = c(dct = 64), max_pairs = 1e5), silent = TRUE)",
    "before <- mem()",
    "for (k in 1:5) try(near_duplicates(s, within = c(dct = 64), max_pairs = 1e5), silent = TRUE)",
    "for (k in 1:5) try(nearest_videos(s, k = -1), silent = TRUE)",
    "writeLines(as.character(Sys.getpid()), args[[1]])",
    "r <- tryCatch(near_duplicates(s, within = c(rd = 0.01), threads = as.integer(args[[4]])),",
    "              interrupt = function(i) cpu_seconds(Sys.getpid()))",
    "after <- mem()",
    "again <- nrow(near_duplicates(s[1:50], within = c(dct = 0), measures = 'dct'))",
    "cat(sprintf('verdict %.2f %.3f %d\\n', as.numeric(r), after - before, again))"),
    runs = as.list(threads), work = 1.5)
  for (k in seq_along(threads)) {
    f <- as.numeric(got[[k]]$words)
    expect_length(f, 3)
    if (length(f) != 3) next
    label <- sprintf("%d threads: %s", threads[k], got[[k]]$output)
    # Answered after at most half a second of work per thread (a poll
    # every 0.1 s), where the whole search is minutes of it; memory back
    # within 1 MB, R still works.
    expect_lt(f[[1]] - got[[k]]$sent, 0.5 * threads[k], label = paste("CPU seconds to answer,", label))
    expect_lt(abs(f[[2]]), 1, label = paste("Mb held,", label))
    expect_identical(f[[3]], 1225)  # every pair of 50 equal dct values
  }
})

# Workers that fail: a worker killed in the middle of a search or a
# comparison, and workers that do not have the package. Each time the main
# session gets an error that says what went wrong (never a result bound from
# the tiles that did come back), and goes on working.

# Two local workers that find the package (the recipe of
# cluster_video_distances()), or, with `package = FALSE`, that do not: they
# start without the library path this session was given. Their process ids
# are kept, so that the test can kill them.
workers_cluster <- function(package = TRUE) {
  if (package) {
    cl <- parallel::makePSOCKcluster(2)
    parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  } else {
    old <- Sys.getenv(c("R_LIBS", "R_LIBS_USER"), unset = NA)
    Sys.setenv(R_LIBS = "", R_LIBS_USER = "NULL")
    on.exit(for (v in names(old)) if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v])))
    cl <- parallel::makePSOCKcluster(2)
  }
  attr(cl, "pids") <- unlist(parallel::clusterEvalQ(cl, Sys.getpid()))
  cl
}

# Ends the workers whatever state they are in (a worker still busy with a
# tile would answer stopCluster() only when done).
workers_stop <- function(cl) {
  for (pid in attr(cl, "pids")) tools::pskill(pid, tools::SIGKILL)
  try(parallel::stopCluster(cl), silent = TRUE)
}

# All pairs of `n` long digests by rd: a run of minutes on one worker.
workers_long_set <- function(n = 2000) {
  set.seed(21)
  signature_set(replicate(n, list(dct = "ff", mw = 1:72, rd = sample(256, 300, TRUE),
                                  hstrada = 1:128), simplify = FALSE))
}

# The calls that spread over workers, as (name, function of the cluster).
workers_calls <- function(s) {
  calls <- list(
    "cluster_video_distances" = function(cl) cluster_video_distances(cl, s, s, "rd"))
  if (exists("near_duplicates", envir = asNamespace("Ferrolune"), inherits = FALSE) &&
      requireNamespace("future", quietly = TRUE) && requireNamespace("future.apply", quietly = TRUE)) {
    under_plan <- function(cl, run) {
      # Put back whatever happens, setting the plan included.
      old <- future::plan("list")
      on.exit(future::plan(old), add = TRUE)
      future::plan(future::cluster, workers = cl)
      run()
    }
    calls[["near_duplicates under a future plan"]] <- function(cl) {
      under_plan(cl, function() near_duplicates(s, within = c(rd = 0.01)))
    }
    calls[["nearest_videos under a future plan"]] <- function(cl) {
      under_plan(cl, function() nearest_videos(s, k = 2, by = "rd"))
    }
  }
  calls
}

# After a failure: the same kind of call, small and here, gives what it
# gives in a fresh session.
workers_still_working <- function() {
  s <- signature_set(ferrolune_samples())
  ok <- identical(video_distances(s[1:2], s[3], "dct")$dct[2, 1],
                  video_distance(s[[2]], s[[3]])[1])
  if (exists("near_duplicates", envir = asNamespace("Ferrolune"), inherits = FALSE)) {
    ok <- ok && identical(nrow(near_duplicates(s[c(1, 1, 1)], within = c(dct = 0))), 3L)
  }
  ok
}

# sh KILLER PID1 PID2 FILE: kills PID1 once it has used half a second of CPU
# time (its utime and stime in /proc, in 1/100 s), then PID2 unless FILE
# appears within ten minutes.
workers_killer <- tempfile(fileext = ".sh")

writeLines(c(
  'cpu() { awk \'{ print $14 + $15 }\' "/proc/$1/stat" 2>/dev/null || echo 0; }',
  'start=$(cpu "$1"); i=0',
  'while [ -e "/proc/$1" ] && [ "$(cpu "$1")" -lt $((start + 50)) ] && [ $i -lt 6000 ]; do',
  '  sleep 0.1; i=$((i + 1))',
  'done',
  'kill -9 "$1" 2>/dev/null',
  'i=0',
  'while [ ! -e "$3" ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i + 1)); done',
  '[ -e "$3" ] || kill -9 "$2" 2>/dev/null'), workers_killer)

test_that("a worker killed in the middle of a run gives an error, and the session goes on", {
  skip_on_cran()
  skip_if(.Platform$OS.type != "unix", "kills a worker process")
  skip_if_not(has_proc_stat(), "no /proc to read a process's CPU time from")
  s <- workers_long_set()
  calls <- workers_calls(s)
  report <- character()
  for (what in names(calls)) {
    cl <- workers_cluster()
    pids <- attr(cl, "pids")
    # One worker is killed once it has done half a second of the run's work
    # (however long a loaded machine takes to start it); should the run not
    # notice, the other is killed after ten minutes, so that the test cannot
    # hang. An error that came only then would leave the second worker dead.
    done <- tempfile()
    system2("sh", c(shQuote(workers_killer), pids[[1]], pids[[2]], shQuote(done)), wait = FALSE)
    t0 <- proc.time()[["elapsed"]]
    got <- tryCatch(list(value = calls[[what]](cl)), error = function(e) list(error = e))
    took <- proc.time()[["elapsed"]] - t0
    second_alive <- tools::pskill(pids[[2]], 0L)
    file.create(done)
    workers_stop(cl)
    expect_null(got$value, label = paste(what, "returned a value"))
    e <- got$error
    expect_s3_class(e, "error")
    # The message says that a worker was lost.
    expect_match(conditionMessage(e), "worker|connection|node", ignore.case = TRUE, label = what)
    expect_true(second_alive, label = paste(what, "failed on the first worker's loss"))
    expect_true(workers_still_working(), label = paste("after", what))
    report <- c(report, sprintf("%s: %s after %.1f s: %s", what, class(e)[[1]], took,
                                substr(gsub("\\s+", " ", conditionMessage(e)), 1, 160)))
  }
  if (nzchar(Sys.getenv("FERROLUNE_REPORT"))) message("workers (killed): ", paste(report, collapse = "\n  "))
})

test_that("workers without the package give an error that names it, and the session goes on", {
  skip_on_cran()
  cl <- workers_cluster(package = FALSE)
  on.exit(workers_stop(cl))
  found <- unlist(parallel::clusterEvalQ(cl, requireNamespace("Ferrolune", quietly = TRUE)))
  skip_if(any(found), "Ferrolune is installed where every R session finds it")
  s <- signature_set(ferrolune_samples())
  report <- character()
  for (what in names(workers_calls(s))) {
    got <- tryCatch(list(value = workers_calls(s)[[what]](cl)), error = function(e) list(error = e))
    expect_null(got$value, label = paste(what, "returned a value"))
    e <- got$error
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), "Ferrolune", label = what)
    expect_true(workers_still_working(), label = paste("after", what))
    report <- c(report, sprintf("%s: %s: %s", what, class(e)[[1]],
                                substr(gsub("\\s+", " ", conditionMessage(e)), 1, 160)))
  }
  if (nzchar(Sys.getenv("FERROLUNE_REPORT"))) message("workers (no package): ", paste(report, collapse = "\n  "))
})
