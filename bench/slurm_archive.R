# Searches of an archive (1e7, 1e8) over make slurm's cluster, on one node and
# on three (bench/slurm.sh starts the cluster and runs this on its login
# node): each search cut into TILES tasks of one job array, THREADS CPUs a
# task (a node of 2 CPUs runs one task at a time), first with every task
# kept on node1 (--exclude of the others), then over all three nodes; and
# the same search in this process on THREADS threads. Every result over
# Slurm is checked identical to the one-process one.
#
#   Rscript bench/slurm_archive.R ARCHIVE OUT.tsv
#
# The searches: the range search of a day's uploads (UPLOADS members of
# the archive, drawn at random, within dct 6 and mw 0.2), the 10 nearest
# of NEAREST of them, and the groups of the whole archive (within dct 6
# and mw 0.2). MEMORY is each task's --mem (2G). Lines "search<TAB>key<TAB>value" are appended to OUT.tsv.
suppressPackageStartupMessages(library(Ferrolune))
args <- commandArgs(trailingOnly = TRUE)
path <- args[[1]]
out <- args[[2]]
tiles <- as.integer(Sys.getenv("TILES", "6"))
threads <- as.integer(Sys.getenv("THREADS", "2"))
uploads <- as.integer(Sys.getenv("UPLOADS", "100000"))
nearest <- as.integer(Sys.getenv("NEAREST", "100000"))
which <- strsplit(Sys.getenv("SEARCHES", "range nearest groups"), " ")[[1]]
options(ferrolune.progress = FALSE, future.cache.path = file.path(getwd(), "registries"))

load_avg <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
record <- function(what, key, value) {
  if (is.numeric(value)) value <- format(value, digits = 6, scientific = FALSE)
  cat(sprintf("%s\t%s\t%s\n", what, key, value), file = out, append = TRUE)
  message(sprintf("  %-8s %-22s %s", what, key, value))
}
status_bytes <- function(field) {
  s <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", s)) * 1024
}
elapsed <- function(code) {
  t <- proc.time()[["elapsed"]]
  v <- force(code)
  list(value = v, seconds = proc.time()[["elapsed"]] - t)
}

a <- open_archive(path)
set.seed(26)
q <- a[sort(sample.int(length(a), uploads))]
within <- c(dct = 6, mw = 0.2)
searches <- list(
  range = function() near_duplicates(q, a, within = within, threads = threads),
  nearest = function() nearest_videos(q[seq_len(nearest)], a, k = 10, threads = threads),
  groups = function() duplicate_groups(a, within, threads = threads))

template <- system.file("batchtools", "slurm.tmpl", package = "Ferrolune")
cf <- batchtools::makeClusterFunctionsSlurm(template = template)
over_slurm <- function(f, resources) {
  old <- future::plan(future.batchtools::batchtools_custom, cluster.functions = cf, resources = resources)
  on.exit(future::plan(old))
  options(ferrolune.search_tiles = tiles)
  on.exit(options(ferrolune.search_tiles = NULL), add = TRUE)
  assign("last", NULL, envir = Ferrolune:::scheduler_state)
  r <- elapsed(f())
  c(r, list(dispatch = Ferrolune:::last_dispatch()))
}

record("archive", "members", length(a))
record("archive", "bytes", summary(a)$bytes)
for (what in which) {
  f <- searches[[what]]
  record(what, "load_before", load_avg())
  one <- elapsed(f())
  record(what, "one_process_seconds", one$seconds)
  record(what, "rows", NROW(one$value))
  # This process's peak so far (mapped archive pages included).
  record(what, "one_process_peak_rss_bytes", status_bytes("VmHWM"))
  for (nodes in c(1L, 3L)) {
    # A task maps the archive (page cache, shared by the tasks of a node)
    # and holds the uploads and its result: MEMORY, not the archive's size.
    resources <- list(threads = threads, memory = Sys.getenv("MEMORY", "2G"))
    if (nodes == 1L) resources$exclude <- "node2,node3"
    r <- over_slurm(f, resources)
    d <- r$dispatch
    record(what, sprintf("nodes%d_seconds", nodes), r$seconds)
    record(what, sprintf("nodes%d_jobs", nodes), d$jobs)
    record(what, sprintf("nodes%d_ran_on", nodes), paste(d$nodes, collapse = ","))
    record(what, sprintf("nodes%d_identical", nodes), if (identical(r$value, one$value)) "yes" else "no")
  }
  record(what, "load_after", load_avg())
}
close(a)
