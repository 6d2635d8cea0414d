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
