# The tiles of a search as scheduler jobs, when the user's future plan is a
# batchtools plan on Slurm (future.batchtools' batchtools_slurm, or
# batchtools_custom with Slurm cluster functions): the tiles are written
# once into one batchtools registry (the sets once, not once per job) and
# submitted together as one job array, each task a tile; the session then
# asks the scheduler about all of them with one listing per poll. A task
# that fails, is cancelled or is lost with its node is submitted once more
# (away from the node it ran on, where there is another); a second failure,
# a scheduler that stops answering, or an interrupt ends the search with an
# error of class `ferrolune_worker_error` and no result. Whatever the
# outcome, the tasks still queued or running are cancelled and the registry
# is removed. A task that waits to start for a reason that may never end
# (its nodes drained or down) fails the search after
# options(ferrolune.scheduler_wait) seconds. The pieces of a sharded
# collection go the same way (slurm_runner()), each placed on the node that
# holds its shard.

scheduler_state <- new.env(parent = emptyenv())
scheduler_state$last <- NULL
scheduler_state$estimate <- NULL

# What the last search over jobs did: the jobs submitted (retries
# included), the nodes that ran the tiles' results, the tiles retried.
last_dispatch <- function() scheduler_state$last

# The plan's Slurm cluster functions, template resources and workers, or
# NULL when the plan's futures are not Slurm jobs (those plans keep the
# one-future-per-tile path).
slurm_plan <- function() {
  if (!scheduler_plan_active() || !requireNamespace("batchtools", quietly = TRUE)) return(NULL)
  p <- future::plan("next")
  f <- formals(p)
  cf <- NULL
  if (inherits(p, "batchtools_custom")) {
    cf <- eval(f$cluster.functions)
  } else if (inherits(p, "batchtools_slurm")) {
    template <- eval(f$template)
    if (is.null(template)) {
      template <- tryCatch(batchtools::findTemplateFile("slurm"), error = function(e) NA)
      if (is.na(template)) template <- system.file("batchtools", "slurm.tmpl", package = "Ferrolune")
    }
    cf <- batchtools::makeClusterFunctionsSlurm(template = template, array.jobs = TRUE)
  }
  if (!inherits(cf, "ClusterFunctions") || !identical(cf$name, "Slurm")) return(NULL)
  workers <- eval(f$workers)
  workers <- if (is.numeric(workers) && length(workers) == 1 && is.finite(workers)) max(1L, as.integer(workers))
             else future::nbrOfWorkers()
  list(cf = cf, resources = as.list(eval(f$resources)), workers = workers)
}

# Seconds a job costs beyond its work (submission, start, R and the package
# loading, collection): a search is sent out only when each job gets at
# least that much work (measured by make slurm on the test cluster:
# bench/RESULTS.md).
job_seconds <- function() {
  v <- tile_option("ferrolune.job_seconds", "a positive number of seconds")
  if (is.null(v)) 5 else v
}

# The number of jobs for a search estimated at `seconds`: as many as keep
# each job's work at least the per-job overhead, at most one per worker;
# one (run here, no job) when the work does not pay for two jobs.
scheduler_tile_count <- function(seconds, workers) {
  if (!is.finite(seconds) || seconds <= 0) return(1L)
  as.integer(max(1, min(workers, floor(seconds / job_seconds()))))
}

# Bytes a job reads into memory for its arguments: a set's size, an
# archive's files (mapped: what its search may touch).
argument_bytes <- function(v) {
  if (is_archive(v)) {
    return(tryCatch(as.double(archive_info(v)$bytes), ferrolune_error = function(e) 0))
  }
  as.double(utils::object.size(v))
}

# The resources of the tiles' jobs: the plan's, and where it leaves them
# out, --mem from the bytes a job holds (its arguments twice, as read and
# unserialized, and R itself), a walltime of twenty times the estimated
# work per tile (at least 15 minutes), the job's directory and the
# session's library path (written into the job script: it does not depend
# on what the site exports to jobs).
job_resources <- function(plan_resources, args, tile_seconds, chdir) {
  r <- plan_resources
  if (is.null(r$memory)) {
    bytes <- sum(vapply(args, argument_bytes, 0))
    r$memory <- sprintf("%.0fM", ceiling((300e6 + 2.5 * bytes) / 2^20))
  }
  if (is.null(r$walltime)) {
    s <- if (is.finite(tile_seconds)) max(900, 20 * tile_seconds) else 3600
    r$walltime <- sprintf("%d:%02d:00", as.integer(s %/% 3600), as.integer(ceiling(s %% 3600 / 60)))
  }
  if (is.null(r$chdir)) r$chdir <- chdir
  if (is.null(r$r_libs)) r$r_libs <- unique(c(dirname(system.file(package = "Ferrolune")), .libPaths()))
  r
}

# One job's work: the tile's result, with the node that computed it.
scheduler_job <- function(tile, fun, args) {
  list(value = do.call(fun, c(list(tile), args)), node = Sys.info()[["nodename"]])
}

worker_error <- function(message, ...) {
  abort_ferrolune(sprintf("a tile of the search failed on a worker of the future plan, so the search has no result: %s",
                          message), "ferrolune_worker_error", ...)
}

# The scheduler's view of the tasks `ids` (array task ids such as
# "123_4"): a data frame of id, state, node and the reason a task waits, or
# NULL when the scheduler did not answer within `timeout` seconds.
slurm_states <- function(ids, timeout = 10) {
  # The user's jobs, not those of `ids` (a listing by job id fails as a
  # whole once one of them has left the controller's memory).
  out <- suppressWarnings(tryCatch(
    system2("timeout", c(timeout, "squeue", "-h", "-r", "-t", "all", "-o", shQuote("%i|%T|%N|%r"),
                         "-u", shQuote(Sys.info()[["effective_user"]])), stdout = TRUE, stderr = FALSE),
    error = function(e) structure(character(), status = 127L)))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) return(NULL)
  parts <- strsplit(out, "|", fixed = TRUE)
  parts <- parts[lengths(parts) >= 2 & vapply(parts, `[[`, "", 1) %in% ids]
  data.frame(id = vapply(parts, `[[`, "", 1), state = vapply(parts, `[[`, "", 2),
             node = vapply(parts, function(p) if (length(p) >= 3) p[[3]] else "", ""),
             reason = vapply(parts, function(p) if (length(p) >= 4) paste(p[-(1:3)], collapse = "|") else "", ""),
             stringsAsFactors = FALSE)
}

slurm_cancel <- function(ids) {
  if (!length(ids)) return(invisible())
  suppressWarnings(try(system2("timeout", c(10, "scancel", unique(ids)), stdout = FALSE, stderr = FALSE),
                       silent = TRUE))
  invisible()
}

# States in which a task will not produce its result.
slurm_failed_states <- c("FAILED", "CANCELLED", "NODE_FAIL", "TIMEOUT", "OUT_OF_MEMORY", "PREEMPTED",
                         "BOOT_FAIL", "DEADLINE", "REVOKED", "SPECIAL_EXIT")

# fun(tile, ...) for every tile as the tasks of one job array, bound in
# order. stop_if(result), as each result comes in, may end the search early
# (the tasks not done are cancelled); every tile then gets the whole of
# `budget()` as its max_pairs, since all start before any ends.
# `hosts`, when given, names the node each tile must run on ("": any): the
# tiles of one host are one array placed there (--nodelist), run again
# there when they fail.
scheduler_apply <- function(plan, tiles, fun, args, stop_if, budget, what, hosts = NULL,
                            seconds = scheduler_state$estimate) {
  # Any error of the machinery (batchtools, the file system) is one of this
  # path's, classed.
  withCallingHandlers(scheduler_run(plan, tiles, fun, args, stop_if, budget, what, hosts, seconds),
                      error = function(e) {
                        if (!inherits(e, "ferrolune_error")) worker_error(conditionMessage(e), parent = e)
                      })
}

scheduler_run <- function(plan, tiles, fun, args, stop_if, budget, what, hosts, seconds) {
  n <- length(tiles)
  placed <- if (is.null(hosts)) logical(n) else nzchar(hosts)
  if (!is.null(budget)) args$max_pairs <- budget()
  # A task runs on the CPUs it was given (the template's threads, 1 by
  # default), not on as many threads as this session has cores.
  if (!is.null(args$threads)) {
    cpus <- plan$resources$threads
    cpus <- if (is.numeric(cpus) && length(cpus) == 1 && cpus >= 1) as.integer(cpus) else 1L
    args$threads <- min(args$threads, cpus)
  }
  base <- getOption("future.cache.path", ".future")
  dir.create(base, recursive = TRUE, showWarnings = FALSE)
  base <- normalizePath(base)
  dir <- tempfile("ferrolune-", tmpdir = base)
  submitted <- character()
  done <- FALSE
  on.exit({
    # Whatever the outcome: nothing left queued or running, no registry.
    if (!done) slurm_cancel(submitted)
    unlink(dir, recursive = TRUE, force = TRUE)
  })
  reg <- suppressMessages(batchtools::makeRegistry(file.dir = dir, work.dir = base, conf.file = NA,
                                                   packages = "Ferrolune", make.default = FALSE,
                                                   seed = 1L))
  # The session follows the tasks itself, one listing for all of them per
  # poll: batchtools, which would list every job of the user again before
  # each submission and refuses to resubmit a tile while other tasks of the
  # array run, is told of none.
  cf <- plan$cf
  cf$listJobsRunning <- function(reg) character()
  cf$listJobsQueued <- function(reg) character()
  reg$cluster.functions <- cf
  suppressMessages(batchtools::batchMap(scheduler_job, tile = tiles,
                                        more.args = list(fun = fun, args = args), reg = reg))
  # The search's estimate (as tile_count() was given it just before).
  resources <- job_resources(plan$resources, args, if (is.null(seconds)) NA_real_ else seconds / n, base)
  resources$chunks.as.arrayjobs <- TRUE
  if (plan$workers < n) resources$array_throttle <- plan$workers
  # The tiles' ids in the registry, the task each runs as, how often each
  # was submitted, where each ran.
  task <- rep(NA_character_, n)
  tries <- integer(n)
  nodes <- rep(NA_character_, n)
  out <- vector("list", n)
  got <- logical(n)
  # One array for the tiles of each host (and one for those that may run
  # anywhere, kept off the nodes `exclude`).
  submit <- function(ids, exclude = NULL) {
    groups <- split(ids, if (is.null(hosts)) rep("", length(ids)) else hosts[ids])
    for (m in seq_along(groups)) {
      g <- groups[[m]]
      host <- names(groups)[[m]]
      r <- resources
      if (nzchar(host)) r$nodelist <- host
      else if (length(exclude)) r$exclude <- paste(unique(exclude), collapse = ",")
      chunks <- data.frame(job.id = g, chunk = 1L)
      suspendInterrupts(suppressMessages(batchtools::submitJobs(chunks, resources = r, reg = reg)))
      ids_now <- batchtools::getJobTable(g, reg = reg)$batch.id
      if (anyNA(ids_now)) worker_error("the scheduler did not accept the jobs (sbatch failed)")
      task[g] <<- ids_now
      tries[g] <<- tries[g] + 1L
      submitted <<- c(submitted, ids_now)
    }
  }
  submit(seq_len(n))
  last_answer <- proc.time()[["elapsed"]]
  absent_since <- rep(NA_real_, n)
  # Since when each tile's task waits for a reason other than its turn.
  stuck_since <- rep(NA_real_, n)
  wait <- scheduler_wait()
  pause <- 0.2
  stopped <- FALSE
  repeat {
    suppressMessages(batchtools::syncRegistry(reg = reg))
    finished <- batchtools::findDone(reg = reg)$job.id
    for (k in setdiff(finished, which(got))) {
      res <- batchtools::loadResult(k, reg = reg)
      out[[k]] <- res$value
      nodes[[k]] <- res$node
      got[[k]] <- TRUE
      if (!is.null(stop_if) && stop_if(res$value)) stopped <- TRUE
    }
    if (stopped || all(got)) break
    now <- proc.time()[["elapsed"]]
    states <- slurm_states(task[!got])
    if (is.null(states)) {
      # The controller does not answer: the tasks cannot be followed (nor
      # those still queued started) for long.
      if (now - last_answer > scheduler_timeout()) {
        worker_error(sprintf("the Slurm controller did not answer for %.0f seconds (squeue failed)",
                             now - last_answer))
      }
    } else {
      last_answer <- now
      # The tests' way in (a task cancelled, a node killed, at a known
      # point of the search): a function of the tasks' states.
      poll <- getOption("ferrolune.scheduler_poll")
      if (is.function(poll)) poll(states[states$id %in% task[!got], , drop = FALSE])
      errors <- batchtools::findErrors(reg = reg)$job.id
      failed <- integer()
      for (k in which(!got)) {
        s <- states[states$id == task[[k]], , drop = FALSE]
        if (k %in% errors) {
          failed <- c(failed, k)
        } else if (nrow(s) && s$state[[1]] %in% slurm_failed_states) {
          failed <- c(failed, k)
          nodes[[k]] <- s$node[[1]]
        } else if (!nrow(s)) {
          # Gone from the listing without a result: lost, once the shared
          # file system has had time to show a result written at the end.
          if (is.na(absent_since[[k]])) absent_since[[k]] <- now
          if (now - absent_since[[k]] > 15) failed <- c(failed, k)
        } else {
          absent_since[[k]] <- NA_real_
          if (nzchar(s$node[[1]])) nodes[[k]] <- s$node[[1]]
          if (s$state[[1]] == "PENDING" && !slurm_queued(s$reason[[1]])) {
            if (is.na(stuck_since[[k]])) stuck_since[[k]] <- now
          } else {
            stuck_since[[k]] <- NA_real_
          }
        }
      }
      stuck <- which(!got & now - stuck_since > wait)
      if (length(stuck) && !length(failed)) {
        k <- stuck[[1]]
        s <- states[states$id == task[[k]], , drop = FALSE]
        worker_error(sprintf(paste("the job of tile %d (%s) has waited %.0f s to start for a reason that may never",
                                   "end, \"%s\"%s (the longest a search waits for that is",
                                   "options(ferrolune.scheduler_wait = %s) seconds); its tasks are cancelled"),
                             k, task[[k]], now - stuck_since[[k]], s$reason[[1]],
                             if (placed[[k]]) sprintf(", on %s, the node it must run on", hosts[[k]]) else "",
                             format(wait)))
      }
      if (length(failed)) {
        again <- failed[tries[failed] < 2L]
        if (length(again) < length(failed)) {
          k <- setdiff(failed, again)[[1]]
          worker_error(sprintf("the job of tile %d (%s) failed twice%s%s", k, task[[k]],
                               if (!is.na(nodes[[k]])) paste0(", last on ", nodes[[k]]) else "",
                               job_log_tail(reg, k)))
        }
        if (length(again)) {
          # Submitted again as they are (batchtools' resetJobs() would
          # sweep the job files of the tasks still queued).
          slurm_cancel(task[again])
          # Tiles placed on a host run there again; the others elsewhere.
          nodes_now <- unique(stats::na.omit(nodes[again[!placed[again]]]))
          all_nodes <- slurm_node_count()
          submit(again, exclude = if (length(nodes_now) && all_nodes > length(nodes_now)) nodes_now)
          absent_since[again] <- NA_real_
          stuck_since[again] <- NA_real_
        }
      }
    }
    Sys.sleep(pause)
    pause <- min(2, pause * 1.5)
  }
  done <- all(got)
  if (!done) slurm_cancel(task[!got])
  done <- TRUE
  scheduler_state$last <- list(what = what, jobs = length(submitted), tiles = n, results = sum(got),
                               nodes = sort(unique(stats::na.omit(nodes[got]))), tile_nodes = nodes,
                               retried = which(tries > 1L))
  if (stopped) out <- out[got]
  out
}

# Seconds without an answer from the controller after which a search over
# jobs gives up.
scheduler_timeout <- function() {
  v <- tile_option("ferrolune.scheduler_timeout", "a positive number of seconds")
  if (is.null(v)) 30 else v
}

# Seconds a task may wait to start for a reason that may never end (see
# slurm_queued()) before the search cancels its tasks and fails.
scheduler_wait <- function() {
  v <- tile_option("ferrolune.scheduler_wait", "a positive number of seconds")
  if (is.null(v)) 600 else v
}

# Whether a pending task's reason is a wait that ends as other work ends:
# its turn (Priority), CPUs or memory to free up (Resources), the array's
# throttle, a start time or a dependency, a limit on the user's or the
# account's running work. Any other (its nodes drained or down,
# ReqNodeNotAvail, a partition down, a hold, a request the partition
# cannot meet) may last for ever.
slurm_queued <- function(reason) {
  reason %in% c("None", "", "Priority", "Resources", "JobArrayTaskLimit", "BeginTime", "Dependency") ||
    grepl("^(QOS|Assoc)Grp|Per(User|Account)Limit$", reason)
}

# Nodes of the cluster (to tell whether a retry can go elsewhere).
slurm_node_count <- function() {
  out <- suppressWarnings(tryCatch(system2("timeout", c(10, "sinfo", "-h", "-N", "-o", "%N"),
                                           stdout = TRUE, stderr = FALSE),
                                   error = function(e) character()))
  length(unique(out))
}

# The end of a job's log, for the error.
job_log_tail <- function(reg, k) {
  lines <- tryCatch(batchtools::getLog(k, reg = reg), error = function(e) character())
  msg <- tryCatch(batchtools::getErrorMessages(k, reg = reg)$message, error = function(e) NA)
  parts <- c(if (length(msg) && !is.na(msg[[1]])) paste0(": ", msg[[1]]),
             if (length(lines)) paste0("; the end of its log:\n", paste(utils::tail(lines, 10), collapse = "\n")))
  paste(parts, collapse = "")
}

#' Run a sharded collection's pieces as Slurm jobs on the nodes that hold them
#'
#' A runner for [open_shards()]: `open_shards(manifest, run = slurm_runner())`
#' sends every piece of a search (and of `archive_add()`) over the shards as
#' a Slurm job through the batchtools plan on Slurm the session has set
#' (`future.batchtools::batchtools_slurm`, or `batchtools_custom` with
#' Slurm's cluster functions, as for the searches of a set or an archive),
#' each placed on its shard's host (`--nodelist`; the host is the Slurm
#' node's name), so that a shard on one node's local disk is only ever read
#' there. The pieces of one round (one per shard, or per pair of shards)
#' are submitted together, one job array per host, and followed with one
#' listing per poll; a piece that fails or is lost with its node is
#' submitted once more on the same node.
#'
#' A search never returns part of its result. A piece whose node is gone
#' (down or drained) waits to start at most
#' `getOption("ferrolune.scheduler_wait", 600)` seconds (a node the
#' scheduler does not know is refused at once); then, or on a
#' second failure of one piece, the jobs still queued are cancelled, the
#' registry is removed, and the search fails with an error of class
#' `ferrolune_worker_error` naming the job and its node. An error raised in a
#' piece itself (a shard missing or damaged on its node) is that error, with
#' the shard named ([open_shards()]), and is not run again.
#'
#' @param resources Resources of the template (see
#'   `system.file("batchtools", "slurm.tmpl", package = "Ferrolune")`) over
#'   those of the plan, e.g. `list(memory = "2G")`. Each piece runs on the
#'   template's `threads` CPUs at most, whatever `threads =` the search got.
#' @return A function of a list of jobs, for `open_shards(run = )`.
#' @examples
#' \dontrun{
#' future::plan(future.batchtools::batchtools_slurm,
#'              template = system.file("batchtools", "slurm.tmpl", package = "Ferrolune"),
#'              resources = list(threads = 2))
#' sh <- open_shards("/shared/collection.shards", run = slurm_runner())
#' pairs <- near_duplicates(uploads, sh, within = c(dct = 6, mw = 0.2), threads = 2)
#' }
#' @export
slurm_runner <- function(resources = list()) {
  if (!is.list(resources) || is.object(resources) || (length(resources) && is.null(names(resources)))) {
    abort_argument("resources", "a named list of the job template's resources", resources)
  }
  force(resources)
  function(jobs) {
    plan <- slurm_plan()
    if (is.null(plan)) {
      abort_ferrolune(paste("slurm_runner() runs the shards' pieces over a batchtools plan on Slurm",
                            "(future.batchtools), and the session's future plan is not one"),
                      "ferrolune_worker_error")
    }
    plan$resources <- utils::modifyList(plan$resources, resources)
    cpus <- plan$resources$threads
    cpus <- if (is.numeric(cpus) && length(cpus) == 1 && cpus >= 1) as.integer(cpus) else 1L
    hosts <- vapply(jobs, function(j) {
      h <- j$host
      if (is.character(h) && length(h) == 1 && !is.na(h)) h else ""
    }, "")
    tiles <- lapply(jobs, function(j) {
      a <- j$args
      if (is.numeric(a$args$threads)) a$args$threads <- min(a$args$threads, cpus)
      list(fun = j$fun, args = a)
    })
    if (is.null(plan$resources$memory)) {
      # Each piece holds its query (twice: read and unserialized) and R; the
      # shard itself is mapped from its disk.
      bytes <- max(0, vapply(tiles, function(t) argument_bytes(t$args$query), 0))
      plan$resources$memory <- sprintf("%.0fM", ceiling((300e6 + 2.5 * bytes) / 2^20))
    }
    scheduler_apply(plan, tiles, shard_task, list(), NULL, NULL, "Searching the shards", hosts = hosts,
                    seconds = NA_real_)
  }
}

# One piece of a shard, in its job: its value, or the condition it failed
# with (without its call, which holds the piece's arguments).
shard_task <- function(tile) {
  tryCatch(do.call(tile$fun, tile$args), error = function(e) {
    e$call <- NULL
    e
  })
}
