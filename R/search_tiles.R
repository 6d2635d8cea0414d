# The one splitting mechanism behind the searches and
# cluster_video_distances(): work cut into tiles (row ranges of x, or
# pieces of y), run one after the other in this process (with a progress
# bar when the run is long), over the workers
# of the user's future plan, or over a parallel cluster, and bound back in
# order. Every tile is a pure function of its arguments, so the bound result
# is identical to the one of a single call.

# Whether the user set a future plan that runs elsewhere than here.
# A plan is set through the future package (which is then loaded) or
# through its option or environment variable (read when it loads); without
# either there is none, and nothing is loaded to find that out.
future_plan_active <- function() {
  if (!isNamespaceLoaded("future") && is.null(getOption("future.plan")) &&
      !.Call(FerroluneEnvSet, "R_FUTURE_PLAN")) {
    return(FALSE)
  }
  if (!requireNamespace("future", quietly = TRUE)) return(FALSE)
  !inherits(future::plan("next"), "sequential")
}

# How a search over the operands xo and yo runs: its `tiles` (see
# search_tiles()), whether a `progress` bar is shown, and whether the tiles
# travel to the workers of a future plan (`remote`), so that an archive
# goes as its path and committed state. A search with no plan, no session
# to show progress to and no tiles asked for is one call, found without
# estimating anything; nor is one whose x has one row (an upload), which no
# progress bar could cut. A search whose native call reports how far it has
# come (`reports`: the groups, a self-join) stays one call under its
# progress bar, not tiles of rows (which would cost it its whole-set join).
search_plan <- function(xo, yo, limits = NULL, k = NULL, by = NULL, method = 0L, threads = 1L,
                        upper = FALSE, reports = FALSE) {
  # One row of x (an upload) is one tile, run here whatever the plan or the
  # options ask (no tile can be cut from it): told by the bytes of its dct
  # values alone (the one call reads the set whole, whatever they say).
  if (is.null(xo$archive) && length(.subset2(xo$data, "dct")) <= 8L) return(one_tile)
  plan <- future_plan_active()
  forced <- !is.null(getOption("ferrolune.search_tiles"))
  # Progress is shown in tiles of rows of x.
  shown <- !plan && progress_enabled() && (forced || operand_length(xo) > 1)
  if (!plan && !shown && !forced) return(one_tile)
  seconds <- if (plan || shown) search_seconds(xo, yo, limits, k, by, method, threads) else 0
  progress <- shown && !plan && want_progress(seconds)
  if (reports && !plan && !forced) return(list(tiles = list(NULL), progress = progress, remote = FALSE))
  tiles <- search_tiles(xo, tile_count(seconds, progress, operand_bytes(xo) + operand_bytes(yo)),
                        upper)
  list(tiles = tiles, progress = progress, remote = plan && length(tiles) > 1)
}

one_tile <- list(tiles = list(NULL), progress = FALSE, remote = FALSE)

# Row ranges c(from, to), counted from 0 and half-open, cutting n rows into
# `count` tiles: of equal rows, or, for the pairs i < j of one set (`upper`),
# of about equal pairs.
row_tiles <- function(n, count, upper = FALSE) {
  count <- max(1L, min(as.integer(count), n))
  if (n == 0) return(list(c(0, 0)))
  if (!upper) {
    cuts <- round(seq(0, n, length.out = count + 1))
  } else {
    # Pairs before row i: i * n - i * (i + 1) / 2; cut where they reach each
    # share of the total.
    total <- n * (n - 1) / 2
    share <- total * seq_len(count - 1) / count
    cuts <- c(0, vapply(share, function(s) {
      # The row i with pairs_before(i) closest to s (solving the quadratic).
      i <- ((2 * n - 1) - sqrt((2 * n - 1)^2 - 8 * s)) / 2
      round(min(max(i, 0), n))
    }, 0), n)
    cuts <- sort(unique(cuts))
  }
  lapply(seq_len(length(cuts) - 1), function(k) c(cuts[[k]], cuts[[k + 1]]))
}

# The tiles of a search over the rows of x: one, NULL for every row, unless
# the search is cut into `count` (which needs the length of x, read anew).
search_tiles <- function(op, count, upper = FALSE) {
  if (count <= 1) return(list(NULL))
  row_tiles(operand_length(op), count, upper)
}

# A tile as the search routines take it: c(from, to), or NULL for every row.
tile_rows <- function(tile) if (is.null(tile)) NULL else as.double(tile)

# Whether the future plan is one whose futures are scheduler jobs
# (future.batchtools): each costs seconds to submit, start and collect.
scheduler_plan_active <- function() {
  future_plan_active() && inherits(future::plan("next"), "batchtools")
}

# How many tiles a search is cut into: the user's
# options(ferrolune.search_tiles = n) when set; over a scheduler (jobs cost
# seconds each to submit, start and collect), one per `ferrolune.tile_seconds`
# (60) of estimated work, at least one and at most one per worker of the
# plan, so that the seconds each job costs stay a small share of it; over
# other future plans a few per worker (so that uneven tiles even out) and
# enough that none is estimated at more than
# getOption("ferrolune.tile_seconds", 2) seconds (an interrupted run then
# leaves each worker at most that much work, and a run that passes max_pairs
# stops within about that); about one per half second of estimated run when
# a progress bar is shown; else one.
#
# Each tile carries the whole of the sets to its worker (`bytes`; an
# archive travels as its path), so it is also made at least ten times as
# long as sending them is estimated to take (at 100 MB/s): a set of 250 MB
# gets tiles of 25 s or more.
tile_count <- function(seconds, progress, bytes = 0) {
  forced <- tile_option("ferrolune.search_tiles", "a whole number of tiles from 1", whole = TRUE)
  # A scheduler's jobs get their walltime from the estimate.
  scheduler_state$estimate <- seconds
  if (!is.null(forced)) return(as.integer(forced))
  if (!future_plan_active()) {
    if (progress) return(as.integer(min(100, max(10, ceiling(seconds / 0.5)))))
    return(1L)
  }
  slurm <- slurm_plan()
  if (!is.null(slurm)) return(scheduler_tile_count(seconds, slurm$workers))
  if (inherits(future::plan("next"), "batchtools")) {
    per_tile <- tile_seconds(60)
    workers <- min(1e6, future::nbrOfWorkers())
    return(as.integer(max(1, min(workers, ceiling(seconds / per_tile)))))
  }
  workers <- future::nbrOfWorkers()
  workers <- if (is.finite(workers)) max(1L, as.integer(workers)) else 1L
  per_tile <- max(tile_seconds(), 10 * bytes / 1e8)
  by_time <- if (is.finite(seconds) && seconds > 0) ceiling(seconds / per_tile) else 0
  as.integer(min(1e4, max(4L * workers, by_time)))
}

# The value of an option that sizes tiles, NULL when unset; refused, as an
# argument would be, when it is not one positive (whole) number.
tile_option <- function(name, must, whole = FALSE) {
  v <- getOption(name)
  if (is.null(v)) return(NULL)
  if (is.object(v) || !is.numeric(v) || length(v) != 1 || is.na(v) || !is.finite(v) ||
      v <= 0 || (whole && (v < 1 || v != round(v)))) {
    abort_argument(sprintf("options(%s)", name), must, v)
  }
  as.double(v)
}

# The seconds of estimated work per tile: options(ferrolune.tile_seconds),
# else `default`.
tile_seconds <- function(default = 2) {
  v <- tile_option("ferrolune.tile_seconds", "a positive number of seconds")
  if (is.null(v)) default else v
}

# Whether to show a progress bar for a run estimated at `seconds`: in
# Rscript logs too (cli writes a line every few seconds where the output is
# not a terminal), unless options(ferrolune.progress = FALSE).
want_progress <- function(seconds) {
  progress_enabled() && !future_plan_active() && is.finite(seconds) && seconds > 2
}

progress_enabled <- function() {
  !isFALSE(getOption("ferrolune.progress")) &&
    (isNamespaceLoaded("cli") || requireNamespace("cli", quietly = TRUE))
}

# fun(..., progress): with a progress bar (`show`) that the one native call
# fun makes moves, progress(done) setting it to the share done (0 to 1);
# progress is NULL when no bar is shown.
with_progress <- function(show, what, fun, ...) {
  if (!show) return(fun(..., progress = NULL))
  env <- environment()
  bar <- cli::cli_progress_bar(what, total = 100, .envir = env)
  on.exit(cli::cli_progress_done(id = bar, .envir = env))
  fun(..., progress = function(done) {
    cli::cli_progress_update(id = bar, set = floor(100 * done), .envir = env)
  })
}

# fun(tile, ...) for every tile, in order: over the cluster `cl` when one is
# given, over the future plan when one is set, else here (with a progress
# bar when asked). `stop_if(result)` after each tile may end the run early
# (the results so far are returned, in order, those after the stop left
# out); `budget()`, when given, is passed to each tile as `max_pairs` when it
# starts (the pairs it may still return). `remote`: whether the tiles go to
# the plan's workers (as search_plan() found).
tile_apply <- function(tiles, fun, ..., cl = NULL, progress = FALSE, what = "Searching",
                       stop_if = NULL, budget = NULL,
                       remote = length(tiles) > 1 && future_plan_active()) {
  # Workers side by side on this machine share its cores (threads.R).
  if (!is.null(cl)) {
    args <- share_threads(list(...), cluster_local_workers(cl))
    return(do.call(cluster_apply, c(list(cl, tiles, deparse(substitute(fun))), args)))
  }
  slurm <- if (remote) slurm_plan()
  if (!is.null(slurm)) return(scheduler_apply(slurm, tiles, fun, list(...), stop_if, budget, what))
  if (remote) {
    # A worker that failed (a job killed, a node lost) is one error naming
    # the plan's own message; nothing of the other tiles is returned.
    return(tryCatch(
      future_apply(tiles, fun, share_threads(list(...), plan_local_workers(length(tiles))), stop_if,
                   budget),
      FutureError = function(e) {
        abort_ferrolune(sprintf("a tile of the search failed on a worker of the future plan, so the search has no result: %s",
                                conditionMessage(e)), "ferrolune_worker_error", parent = e)
      },
      # Raised where no function of ours was called: it gets this call.
      ferrolune_error = function(e) {
        if (is.null(conditionCall(e))) e$call <- ferrolune_call()
        stop(e)
      }))
  }
  if (length(tiles) == 1) {
    # One call (the commonest: one upload against a collection).
    return(list(if (is.null(budget)) fun(tiles[[1]], ...) else fun(tiles[[1]], ..., max_pairs = budget())))
  }
  bar <- NULL
  if (progress && length(tiles) > 1) {
    bar <- cli::cli_progress_bar(what, total = length(tiles), .envir = environment())
  }
  out <- vector("list", length(tiles))
  for (k in seq_along(tiles)) {
    out[[k]] <- if (is.null(budget)) fun(tiles[[k]], ...)
                else fun(tiles[[k]], ..., max_pairs = budget())
    if (!is.null(bar)) cli::cli_progress_update(id = bar, .envir = environment())
    if (!is.null(stop_if) && stop_if(out[[k]])) {
      out <- out[seq_len(k)]
      break
    }
  }
  if (!is.null(bar)) cli::cli_progress_done(id = bar, .envir = environment())
  out
}

# The tiles over the future plan, one future each, no more running at once
# than the plan has workers: tiles are sent only as workers free up, so a
# stop (stop_if) or an interrupt leaves at most one tile per worker running,
# and each is bounded in time by tile_count(). Results are collected as they
# come and bound in the tiles' order. Once stopped, the tiles still running
# are collected and their results dropped.
future_apply <- function(tiles, fun, args, stop_if, budget) {
  n <- length(tiles)
  workers <- future::nbrOfWorkers()
  workers <- if (is.finite(workers)) max(1L, as.integer(workers)) else n
  out <- vector("list", n)
  running <- list()
  sent <- 0L
  stopped <- FALSE
  # The plan's calls hold interrupts off while they run R code, but R
  # answers an interrupt while it waits on a worker's socket, even then: an
  # interrupt may stop a tile's launch (its round trips with the worker) or
  # the reading of a result halfway, leaving on the worker's connection
  # replies that no future will read.
  launch <- function(k) {
    a <- args
    if (!is.null(budget)) a$max_pairs <- budget()
    suspendInterrupts(future::future(quote(do.call(fun, c(list(tile), a))), substitute = FALSE,
                                     globals = list(fun = fun, tile = tiles[[k]], a = a),
                                     packages = "Ferrolune", seed = NULL))
  }
  # A run that ends early (an interrupt, a time limit) once anything was
  # sent leaves its tiles, or those replies, on the workers; the plan's next
  # futures would read them where their own should be ("out of sync"). That
  # holds as well when no tile was running yet: the interrupt may have come
  # in the first tile's launch, before it was counted. The workers of a
  # multisession plan, which the plan started, are started anew instead
  # (about a second); other plans' workers are the user's, left as they are.
  done <- FALSE
  on.exit(if (!done && sent > 0L) restart_multisession())
  while (length(running) || (!stopped && sent < n)) {
    while (!stopped && sent < n && length(running) < workers) {
      sent <- sent + 1L
      running[[as.character(sent)]] <- launch(sent)
    }
    ready <- names(running)[suspendInterrupts(vapply(running, future::resolved, TRUE))]
    if (!length(ready)) {
      Sys.sleep(0.005)
      next
    }
    for (k in ready) {
      v <- suspendInterrupts(future::value(running[[k]]))
      running[[k]] <- NULL
      if (stopped) next
      out[[as.integer(k)]] <- v
      if (!is.null(stop_if) && stop_if(v)) stopped <- TRUE
    }
  }
  done <- TRUE
  if (stopped) out <- out[!vapply(out, is.null, TRUE)]
  out
}

# The current plan set again, when it is multisession: its workers are shut
# down and new ones started.
restart_multisession <- function() {
  stack <- future::plan("list")
  if (!inherits(stack[[1]], "multisession")) return(invisible())
  future::plan(future::sequential)
  future::plan(stack)
  invisible()
}

# fun(tile, ...) for every tile over the cluster's workers (the package's
# function `name`, found there). Each piece is tagged with this call's own
# token and comes back with it, and a worker's error comes back as a value:
# so a run that ends early here (an interrupt, a time limit, a lost worker)
# is the only way results can be left queued on the workers, and such a
# cluster is marked and refused afterwards, while a result that is not this
# call's is never bound into it.
cluster_apply <- function(cl, tiles, name, ...) {
  refuse_stale_cluster(cl)
  cluster_state$calls <- cluster_state$calls + 1
  # Unique to this call in this session (the process and a count), without
  # touching the user's random numbers.
  token <- sprintf("%d-%.0f-%.6f", Sys.getpid(), cluster_state$calls, as.numeric(Sys.time()))
  done <- FALSE
  on.exit(if (!done) mark_stale_cluster(cl))
  res <- parallel::clusterApply(cl, tiles, on_worker(name), token, ...)
  done <- TRUE
  tags <- vapply(res, function(r) if (is.list(r) && is.character(r$tag)) r$tag[[1]] else "", "")
  if (any(tags != token)) {
    mark_stale_cluster(cl)
    stale_cluster_error()
  }
  failed <- Filter(function(r) !is.null(r$error), res)
  if (length(failed)) {
    abort_ferrolune(sprintf("%d of %d workers failed: %s", length(failed), length(res),
                            conditionMessage(failed[[1]]$error)), "ferrolune_cluster_error")
  }
  lapply(res, `[[`, "value")
}

# Clusters whose workers may still send results of a run that ended early,
# kept by their nodes' connections (a copy of `cl` shares them).
cluster_state <- new.env(parent = emptyenv())
cluster_state$calls <- 0
cluster_state$stale <- list()

node_key <- function(node) if (is.list(node) && inherits(node$con, "connection")) node$con else node

mark_stale_cluster <- function(cl) {
  cluster_state$stale <- c(cluster_state$stale, lapply(cl, node_key))
}

refuse_stale_cluster <- function(cl) {
  if (!length(cluster_state$stale)) return(invisible())
  keys <- lapply(cl, node_key)
  hit <- vapply(cluster_state$stale, function(k) any(vapply(keys, identical, TRUE, k)), TRUE)
  if (any(hit)) stale_cluster_error()
}

stale_cluster_error <- function() {
  abort_ferrolune(
    paste("this cluster's workers may still send results of an earlier run that was interrupted",
          "or failed, which would be taken for this run's: stop it with",
          "parallel::stopCluster(cl) and start a new one"),
    "ferrolune_cluster_error")
}

# The function a cluster worker runs for a tile: the package's function
# `name`, found there, its value (or its error) returned with the run's
# token. It travels without the package's namespace (a worker without the
# package would otherwise fail with "could not find function"), and says
# what is missing.
on_worker <- function(name) {
  env <- new.env(parent = baseenv())
  env$name <- name
  local(function(tile, token, ...) {
    tryCatch({
      if (!requireNamespace("Ferrolune", quietly = TRUE)) {
        stop(sprintf(paste("Ferrolune is not installed on worker %s (process %d) or not in its",
                           "library path: install it there, or set the path with",
                           "parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())"),
                     Sys.info()[["nodename"]], Sys.getpid()), call. = FALSE)
      }
      list(tag = token, value = get(name, envir = asNamespace("Ferrolune"))(tile, ...))
    }, error = function(e) list(tag = token, error = e))
  }, env)
}

# A data frame from equal-length columns without copying them.
new_frame <- function(columns) {
  attr(columns, "row.names") <- .set_row_names(if (length(columns)) length(columns[[1]]) else 0L)
  class(columns) <- "data.frame"
  columns
}

# The columns of the tiles' results bound in order: each of `names`, then
# the values of each measure of `columns` under its name.
bind_tiles <- function(parts, names, columns) {
  if (length(parts) == 1) {
    # One call: its vectors as they came.
    out <- parts[[1]][names]
    if (length(columns)) out[columns] <- parts[[1]]$values
    return(out)
  }
  out <- list()
  for (n in names) {
    v <- unlist(lapply(parts, `[[`, n), use.names = FALSE)
    out[[n]] <- if (is.null(v)) (if (n %in% c("x", "y")) character() else integer()) else v
  }
  for (k in seq_along(columns)) {
    v <- unlist(lapply(parts, function(p) p$values[[k]]), use.names = FALSE)
    out[[columns[[k]]]] <- if (is.null(v)) double() else v
  }
  out
}

# The estimated seconds of a search on `threads` threads (asked only when a
# progress bar may be shown or a plan is set).
search_seconds <- function(xo, yo, limits, k, by, method, threads) {
  if (is.null(xo$archive) && (is.null(yo) || is.null(yo$archive))) {
    cost <- .Call(FerroluneSearchCost, xo$data, yo$data, NULL, limits, k, by, method)
    return(cost[[1]] / threads)
  }
  # With an archive: the plan of the search itself over its segments (their
  # kept indexes, their removed members, a sample of their codes), not a
  # sample of members scaled to the pairs (a self-join's cost does not grow
  # with the pairs: that put a progress bar, and tiles of rows instead of
  # the block self-join, on a join of 0.3 s estimated at 48 s).
  cost <- archive_check(.Call(FerroluneArchiveSearchCost, xo$data, if (is.null(yo)) NULL else yo$data,
                              NULL, limits, k, by, method))
  cost[[1]] / threads
}

# ---------------------------------------------------------------------------
# Operands in tiles: a set travels as its parts, an archive as a reference
# (its pointer here, its path and committed state elsewhere).

# Whether tile data is a set's parts (or no operand): else an archive's.
is_set_data <- function(d) is.null(d) || (is.list(d) && !is.object(d))

# The bytes that travel with each tile for an operand.
operand_bytes <- function(op) {
  if (is.null(op) || !is.null(op$archive)) return(0)
  set_info(op$set)$packed_bytes
}

# Which positions of an operand are removed (none of a set's).
operand_removed <- function(op) {
  if (is.null(op$archive)) return(logical(length(op$set)))
  archive_removed(op$archive)
}

# The members of the operand of a search within one side: their number,
# names (those of live members) and, for an archive, which are removed. The
# pairs of an archive's self-join keep only where to find them (the path
# and committed state: `later`), read when groups are made of them; names
# of a large archive are costly to make.
operand_members <- function(op, later = FALSE) {
  if (is.null(op$archive)) return(list(length = length(op$set), names = names(op$set)))
  if (later) {
    info <- archive_info(op$archive)
    return(list(length = info$positions, path = op$archive$path, generation = info$generation))
  }
  live_members(op$archive)
}

live_members <- function(a) {
  removed <- archive_removed(a)
  nm <- names(a)
  list(length = length(removed), names = if (!is.null(nm)) nm[!removed], removed = removed)
}

# The members that operand_members(later = TRUE) tells where to find: the
# archive opened at that state (an error of class ferrolune_archive_gone
# when it is no more).
found_members <- function(members) {
  if (is.null(members$path)) return(members)
  a <- open_archive(members$path, generation = members$generation)
  on.exit(close(a))
  live_members(a)
}

# What the tiles take of an operand (NULL for none).
tile_operand <- function(op, remote) {
  if (is.null(op)) return(NULL)
  if (is.null(op$archive) || !remote) return(op$data)
  info <- archive_info(op$archive)
  structure(list(pointer = op$data, path = op$archive$path, generation = info$generation),
            class = "ferrolune_archive_reference")
}

# The open archive of an operand's data for the native routines: the
# pointer here, or the archive at its path reopened where the pointer did
# not travel (a worker), at the committed state the search reads.
native_operand <- function(d) {
  if (typeof(d) != "list" || !is.object(d)) return(d)
  if (isTRUE(.Call(FerroluneArchiveIsOpen, d$pointer))) return(d$pointer)
  worker_archive(d$path, d$generation)
}

# The archives a worker has reopened, the last one kept for the next tile.
worker_archives <- new.env(parent = emptyenv())

# The archive at `path` at commit `generation`, opened read-only once per
# worker, at that commit (kept on disk by the session's lease): every tile
# of one search reads the one state the session holds, or fails with the
# archive's error of class ferrolune_archive_gone when it is no more.
worker_archive <- function(path, generation) {
  key <- paste0(path, "\r", format(generation, scientific = FALSE))
  if (identical(worker_archives$key, key) &&
      isTRUE(.Call(FerroluneArchiveIsOpen, worker_archives$pointer))) {
    return(worker_archives$pointer)
  }
  res <- archive_check(.Call(FerroluneArchiveOpen, enc2utf8(path), FALSE, FALSE, 0,
                             as.double(generation)))
  # The open gives the state asked for; anything else is refused here too.
  if (!identical(as.double(res$info$generation), as.double(generation))) {
    .Call(FerroluneArchiveClose, res$pointer)
    abort_ferrolune(
      sprintf("the archive %s opened at commit %s on this worker, not at commit %s that the search reads",
              path, format(res$info$generation, scientific = FALSE),
              format(generation, scientific = FALSE)),
      c("ferrolune_archive_state_error", "ferrolune_archive_error"), path = path,
      generation = generation)
  }
  if (!is.null(worker_archives$pointer)) .Call(FerroluneArchiveClose, worker_archives$pointer)
  worker_archives$key <- key
  worker_archives$pointer <- res$pointer
  res$pointer
}
