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
# options(mc.cores)) when it is installed, else those R detects. Counting
# them runs commands (some milliseconds, a hundred times a small search),
# and every threaded function asks for them by default: the count is kept
# for this process and made again when what it is read from changes (the
# options and the scheduler's and R's variables the count honours; a
# forked child counts its own). A change of the CPU affinity alone is seen
# by the next process.
cores_kept <- new.env(parent = emptyenv())
cores_variables <- c("MC_CORES", "_R_CHECK_LIMIT_CORES_", "SLURM_CPUS_PER_TASK", "SLURM_CPUS_ON_NODE",
                     "SLURM_JOB_NUM_NODES", "NSLOTS", "PBS_NUM_PPN", "NCPUS", "LSB_DJOB_NUMPROC",
                     "PJM_VNODE_CORE", "PJM_PROC_BY_NODE", "BIOCPARALLEL_WORKER_NUMBER",
                     "IS_BIOC_BUILD_MACHINE")
cores_key <- function() {
  list(Sys.getpid(), Sys.getenv(cores_variables), getOption("mc.cores"),
       getOption("parallelly.availableCores.methods"), getOption("parallelly.availableCores.omit"),
       getOption("parallelly.availableCores.logical"), getOption("parallelly.availableCores.fallback"))
}
local_cores <- function() {
  key <- cores_key()
  if (identical(cores_kept$key, key)) return(cores_kept$n)
  n <- if (requireNamespace("future", quietly = TRUE)) future::availableCores() else parallel::detectCores()
  n <- suppressWarnings(as.integer(n)[1])
  n <- if (is.na(n) || n < 1) 1L else n
  cores_kept$key <- key
  cores_kept$n <- n
  n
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

#' The number of threads the package's functions use by default
#'
#' Every function that runs on threads (the searches, [video_distances()],
#' [video_dist()], [duplicate_groups()] and the archive's searches) takes
#' `threads = ferrolune_threads()` by default, which is, in this order:
#' * `getOption("ferrolune.threads")`, when set;
#' * the environment variable `FERROLUNE_THREADS`, when set;
#' * 2 when the environment variable `_R_CHECK_LIMIT_CORES_` is set (but to
#'   `"false"`), as `R CMD check --as-cran` does, which allows a package two
#'   cores;
#' * else every core this process may use (those [future::availableCores()]
#'   counts when future is installed, which honours CPU affinity, cgroups
#'   and a scheduler's allocation; else [parallel::detectCores()]).
#'
#' Tiles that run side by side on the workers of a `future` plan or a
#' cluster on this machine share its cores (each gets at most the cores
#' divided by the workers).
#'
#' It is never more than the machine has. An option or a variable that is
#' not a whole number from 1 is an error of class `ferrolune_argument_error`.
#' The results are the same, to the last bit, with any number of threads.
#'
#' @return A whole number from 1.
#' @examples
#' ferrolune_threads()
#' old <- options(ferrolune.threads = 1)
#' ferrolune_threads()
#' options(old)
#' @export
ferrolune_threads <- function() {
  cores <- machine_cores()
  opt <- getOption("ferrolune.threads")
  if (!is.null(opt)) return(min(check_threads_value(opt, "options(ferrolune.threads)"), cores))
  env <- Sys.getenv("FERROLUNE_THREADS")
  if (nzchar(env)) {
    value <- suppressWarnings(as.numeric(env))
    if (is.na(value)) abort_argument("FERROLUNE_THREADS", "a whole number of threads from 1", env)
    return(min(check_threads_value(value, "FERROLUNE_THREADS"), cores))
  }
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(limit) && !identical(tolower(limit), "false")) return(min(2L, cores))
  cores
}

machine_cores <- function() as.integer(min(local_cores(), 1024))

check_threads_value <- function(value, what) {
  if (is.object(value) || !is.numeric(value) || length(value) != 1 || is.na(value) || value < 1 ||
      value != round(value)) {
    abort_argument(what, "a whole number of threads from 1", value)
  }
  as.integer(min(value, 1024))
}
