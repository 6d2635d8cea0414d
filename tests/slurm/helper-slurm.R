# The scale-out tests run against the one-node Slurm cluster that
# tools/slurm.sh starts (SLURM_CONF names it), with the package's own job
# template, one CPU per job.
slurm_template <- system.file("batchtools", "slurm.tmpl", package = "Ferrolune")
slurm_state <- Sys.getenv("FERROLUNE_SLURM_STATE", tempdir())
# future.batchtools keeps a registry per future (the job's files) here.
options(future.cache.path = file.path(slurm_state, "registries"))

# batchtools' Slurm functions with the gap in its job listing closed:
# batchtools lists the running jobs, then the queued ones, and takes a job
# in neither list (one that started between the two calls) for lost
# ("expired"), which fails its future. The second call lists both, as the
# README's recipe does.
slurm_functions <- function(template) {
  cf <- batchtools::makeClusterFunctionsSlurm(template = template)
  running <- cf$listJobsRunning
  queued <- cf$listJobsQueued
  cf$listJobsQueued <- function(reg) unique(c(queued(reg), running(reg)))
  cf
}

with_slurm_plan <- function(code, ...) {
  oplan <- future::plan(future.batchtools::batchtools_custom,
                        cluster.functions = slurm_functions(slurm_template),
                        resources = list(threads = 1L), ...)
  on.exit(future::plan(oplan))
  force(code)
}

# Slurm numbers jobs one after the other: a marker job before and one after
# a call tell how many jobs the call submitted.
marker_job <- function() {
  id <- system2("sbatch", c("--parsable", "--output=/dev/null", "--wrap=true"), stdout = TRUE)
  as.integer(sub(";.*", "", id[[length(id)]]))
}
jobs_submitted <- function(code) {
  before <- marker_job()
  force(code)
  marker_job() - before - 1L
}

# Timings of each search in one process and over Slurm, written to
# STATE/timings.tsv for the report (tools/slurm.sh prints it).
record_timing <- function(what, one, slurm, jobs) {
  cpus <- as.integer(system2("sinfo", c("-h", "-o", "%c"), stdout = TRUE)[[1]])
  slots <- min(jobs, cpus)
  line <- sprintf("%s\t%.2f\t%.2f\t%d\t%d\t%.2f", what, one, slurm, jobs, slots,
                  (slurm * slots - one) / jobs)
  path <- file.path(slurm_state, "timings.tsv")
  if (!file.exists(path)) {
    writeLines("search\tone process (s)\tover Slurm (s)\tjobs\tCPUs in use\toverhead per job (s)", path)
  }
  cat(line, "\n", file = path, sep = "", append = TRUE)
}

elapsed <- function(code) {
  t <- proc.time()[["elapsed"]]
  value <- force(code)
  list(value = value, seconds = proc.time()[["elapsed"]] - t)
}
