# The scale-out tests run on the login node of the cluster that
# tools/slurm.sh starts (SLURM_CONF names it; tools/slurm-cluster.sh stops,
# kills and starts its daemons), with the package's own job template, one
# CPU per job.
slurm_template <- system.file("batchtools", "slurm.tmpl", package = "Ferrolune")
slurm_state <- Sys.getenv("FERROLUNE_SLURM_STATE", tempdir())
slurm_cluster <- Sys.getenv("FERROLUNE_SLURM_CLUSTER")
# The cluster's shared directory (the same path on every node): the
# registries of the jobs, the archives the jobs read, the reports.
shared <- file.path(slurm_state, "shared")
registries <- file.path(shared, "registries")
options(future.cache.path = registries)

# batchtools' Slurm functions with the gap in its job listing closed (for
# the futures of the archive test, which go through future.batchtools):
# batchtools lists the running jobs, then the queued ones, and takes a job
# in neither list (one that started between the two calls) for lost.
slurm_functions <- function(template) {
  cf <- batchtools::makeClusterFunctionsSlurm(template = template)
  running <- cf$listJobsRunning
  queued <- cf$listJobsQueued
  cf$listJobsQueued <- function(reg) unique(c(queued(reg), running(reg)))
  cf
}

with_slurm_plan <- function(code, ..., resources = list(threads = 1L)) {
  oplan <- future::plan(future.batchtools::batchtools_custom,
                        cluster.functions = slurm_functions(slurm_template),
                        resources = resources, ...)
  on.exit(future::plan(oplan))
  force(code)
}

# What the search just run over jobs did (jobs, nodes, retries), NULL when
# it sent none.
dispatch <- function() Ferrolune:::last_dispatch()
forget_dispatch <- function() assign("last", NULL, envir = Ferrolune:::scheduler_state)

# One line per search for make slurm's report.
report_dispatch <- function(what, d = dispatch()) {
  cat(sprintf("slurm: %s: %d jobs on %d nodes, identical%s\n", what, d$jobs, length(d$nodes),
              if (length(d$retried)) sprintf(" (tile %s retried)", paste(d$retried, collapse = ", ")) else ""),
      file = file.path(shared, "dispatch.txt"), append = TRUE)
}

cluster <- function(...) {
  out <- system2("bash", c(shQuote(slurm_cluster), ...), stdout = TRUE, stderr = TRUE)
  invisible(out)
}

# Tasks of the jobs in a state: "PD", "R".
tasks_in <- function(state) {
  system2("squeue", c("-h", "-r", "-t", state, "-o", "'%i %N'"), stdout = TRUE)
}

# Nothing of a search left in the registries' directory.
expect_no_registry <- function() {
  expect_identical(list.files(registries, all.files = TRUE, no.. = TRUE), character())
}

elapsed <- function(code) {
  t <- proc.time()[["elapsed"]]
  value <- force(code)
  list(value = value, seconds = proc.time()[["elapsed"]] - t)
}

# Timings of each search in one process and over Slurm, written to
# shared/timings.tsv for the report (tools/slurm.sh prints it).
record_timing <- function(what, one, slurm, jobs, slots) {
  slots <- min(jobs, slots)
  line <- sprintf("%s\t%.2f\t%.2f\t%d\t%d\t%.2f", what, one, slurm, jobs, slots,
                  (slurm * slots - one) / jobs)
  path <- file.path(shared, "timings.tsv")
  if (!file.exists(path)) {
    writeLines("search\tone process (s)\tover Slurm (s)\tjobs\tCPUs in use\toverhead per job (s)", path)
  }
  cat(line, "\n", file = path, sep = "", append = TRUE)
}

slurm_cpus <- function() sum(as.integer(system2("sinfo", c("-h", "-N", "-o", "%c"), stdout = TRUE)))

# A failure made at a known point of a search: the search's poll
# (options(ferrolune.scheduler_poll)) calls it with the tasks' states, and
# the first time a task is in `state` (on `node`, when given) act(task)
# runs; it is done once act() returns TRUE. `$done()` tells whether it was.
failure_when <- function(state, act, node = NULL) {
  seen <- new.env()
  seen$done <- FALSE
  list(poll = function(states) {
    if (seen$done) return(invisible())
    hit <- states$state == state
    if (!is.null(node)) hit <- hit & states$node == node
    if (any(hit)) seen$done <- isTRUE(act(states$id[which(hit)[[1]]]))
  }, done = function() seen$done)
}

scancel <- function(task) identical(system2("scancel", task), 0L)
