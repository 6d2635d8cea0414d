# Jobs that fail, are cancelled or lost with their node, a controller that
# dies, and a site that exports nothing to its jobs: the search gives the
# one-process result (a task retried once, elsewhere where it can be) or an
# error of class ferrolune_worker_error, never a partial one, and leaves
# no registry and no task behind. Each failure is made by the search's own
# poll, the first time it sees a task in the state the case needs.

x <- generated_collection(120000, seed = 21)
# About a minute of work in one process (a scan by hstrada): 12 tiles of
# seconds each, so that tasks are queued behind the cluster's 6 CPUs while
# others run.
want <- nearest_videos(x, k = 3, by = "hstrada")

search_with <- function(tiles = 12L, failure = NULL, ...) {
  old <- options(ferrolune.search_tiles = tiles,
                 ferrolune.scheduler_poll = if (!is.null(failure)) failure$poll)
  on.exit(options(old))
  forget_dispatch()
  with_slurm_plan(tryCatch(nearest_videos(x, k = 3, by = "hstrada"), error = identity), ...)
}

test_that("a task cancelled, killed or lost with its node is run again and the result is the one-process one", {
  kill_r <- function(task) {
    pid <- suppressWarnings(system2("pgrep", c("-f", "doJobCollection"), stdout = TRUE))
    length(pid) > 0 && tools::pskill(as.integer(pid[[1]]), tools::SIGKILL)
  }
  cases <- list(
    list(what = "a task cancelled before it starts", failure = failure_when("PENDING", scancel)),
    list(what = "a task cancelled while it runs", failure = failure_when("RUNNING", scancel)),
    list(what = "a task whose R process is killed", failure = failure_when("RUNNING", kill_r)),
    list(what = "a node killed with its jobs",
         failure = failure_when("RUNNING", function(task) { cluster("kill", "node2"); TRUE }, node = "node2"),
         after = function() {
           cluster("start", "node2")
           expect_identical(attr(cluster("wait-idle", "90"), "status"), NULL)
         }))
  for (case in cases) {
    got <- search_with(failure = case$failure)
    expect_true(case$failure$done(), label = paste(case$what, ": the failure made"))
    expect_identical(got, want, label = case$what)
    d <- dispatch()
    expect_gte(length(d$retried), 1L)
    expect_identical(d$jobs, 12L + length(d$retried))
    expect_no_registry()
    if (!is.null(case$after)) case$after()
    cat(sprintf("failure: %s: %d jobs on %d nodes for 12 tiles, tile %s retried, identical\n",
                case$what, d$jobs, length(d$nodes), paste(d$retried, collapse = ", ")),
        file = file.path(shared, "failures.txt"), append = TRUE)
  }
})

test_that("with SBATCH_EXPORT=NONE the jobs find the package; without it on their library path a classed error", {
  old <- Sys.getenv("SBATCH_EXPORT", NA)
  Sys.setenv(SBATCH_EXPORT = "NONE")
  on.exit(if (is.na(old)) Sys.unsetenv("SBATCH_EXPORT") else Sys.setenv(SBATCH_EXPORT = old))
  expect_identical(search_with(tiles = 6L), want)
  expect_identical(dispatch()$jobs, 6L)
  report_dispatch("nearest_videos, SBATCH_EXPORT=NONE")
  # A library path where Ferrolune is not: every task fails, is run once
  # more, and the search fails with the job's own message.
  e <- search_with(tiles = 3L, resources = list(threads = 1L, r_libs = file.path(shared, "no-library")))
  expect_s3_class(e, c("ferrolune_worker_error", "ferrolune_error"))
  expect_match(conditionMessage(e), "failed twice")
  expect_match(conditionMessage(e), "Ferrolune")
  expect_no_registry()
  expect_identical(tasks_in("PD,R"), character())
})

test_that("a killed controller fails the search with a classed error, and the next search after its restart works", {
  killed <- NA_real_
  failure <- failure_when("RUNNING", function(task) {
    killed <<- proc.time()[["elapsed"]]
    cluster("kill", "ctld")
    TRUE
  })
  e <- search_with(failure = failure)
  after <- proc.time()[["elapsed"]] - killed
  expect_true(failure$done())
  expect_s3_class(e, c("ferrolune_worker_error", "ferrolune_error"))
  expect_match(conditionMessage(e), "did not answer")
  expect_no_registry()
  cluster("start", "ctld")
  # A controller restarted from the state it saved before its last jobs
  # gives their ids again and drains the nodes still running them: those
  # are cancelled and the nodes resumed.
  expect_identical(attr(cluster("settle", "90"), "status"), NULL)
  expect_identical(search_with(tiles = 6L), want)
  expect_gte(length(dispatch()$nodes), 2L)
  cat(sprintf("failure: the controller killed: a classed error %.0f s after the kill; after its restart identical\n",
              after), file = file.path(shared, "failures.txt"), append = TRUE)
})

test_that("tasks waiting on drained nodes fail the search once they have waited the bound, nothing left behind", {
  nodes <- system2("sinfo", c("-h", "-N", "-o", "%N"), stdout = TRUE)
  scontrol <- function(...) system2("scontrol", c("update", paste0("nodename=", paste(nodes, collapse = ",")), ...))
  scontrol("state=drain", "reason=ferrolune-test")
  on.exit(scontrol("state=resume"), add = TRUE)
  old <- options(ferrolune.scheduler_wait = 10)
  on.exit(options(old), add = TRUE)
  t0 <- proc.time()[["elapsed"]]
  e <- search_with(tiles = 3L)
  waited <- proc.time()[["elapsed"]] - t0
  expect_s3_class(e, c("ferrolune_worker_error", "ferrolune_error"))
  expect_match(conditionMessage(e), "DRAINED")
  expect_match(conditionMessage(e), "options(ferrolune.scheduler_wait = 10)", fixed = TRUE)
  expect_gte(waited, 10)
  expect_no_registry()
  expect_identical(tasks_in("PD,R"), character())
  cat(sprintf("failure: every node drained: a classed error %.0f s into the search (bound 10 s), its tasks cancelled\n",
              waited), file = file.path(shared, "failures.txt"), append = TRUE)
})
