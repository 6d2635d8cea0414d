# The one cap on the threads of the processes that run tiles side by side.
# A tile run on a worker of a future plan or of a cluster starts the threads
# it is given; several workers on one machine, each given the user's
# `threads`, would start workers * threads of them on its cores. Each tile is
# given instead its share of the cores of the machine its workers run on
# (at least one thread, never more than the user asked for), so that
# together they start no more threads than there are cores. Workers on other
# machines (a scheduler's jobs, remote cluster nodes) keep the user's
# `threads`: their machines' cores are not known here.

# The threads each of `workers` processes on one machine of `cores` cores may
# start, for a user's `threads`.
tile_threads <- function(threads, workers, cores = local_cores()) {
  as.integer(max(1, min(threads, cores %/% max(1, workers))))
}

# The cores this process may use: those the future package counts (which
# honour the CPU affinity, cgroups, a scheduler's allocation and
# options(mc.cores)) when it is installed, else those R detects.
local_cores <- function() {
  n <- if (requireNamespace("future", quietly = TRUE)) future::availableCores() else parallel::detectCores()
  n <- suppressWarnings(as.integer(n)[1])
  if (is.na(n) || n < 1) 1L else n
}

# How many of the processes that run `tiles` tiles at once are on this
# machine: the workers of the current future plan when they are this
# machine's processes (multisession, multicore), else 0 (not known); for a
# cluster `cl`, its nodes on this host.
plan_local_workers <- function(tiles) {
  if (!inherits(future::plan("next"), c("multisession", "multicore"))) return(0L)
  workers <- future::nbrOfWorkers()
  if (!is.finite(workers)) return(0L)
  as.integer(min(workers, tiles))
}

cluster_local_workers <- function(cl) {
  here <- c("localhost", "127.0.0.1", Sys.info()[["nodename"]])
  sum(vapply(cl, function(node) is.list(node) && is.character(node$host) &&
               length(node$host) == 1 && node$host %in% here, TRUE))
}

# The arguments of a tile (a list), its `threads` shared among `workers`
# processes of this machine when there are any.
share_threads <- function(args, workers) {
  if (is.null(args$threads) || workers < 1) return(args)
  args$threads <- tile_threads(args$threads, workers)
  args
}
