# The one splitting mechanism behind the searches and
# cluster_video_distances(): work cut into tiles (row ranges of x, or
# pieces of y), run one after the other in this process (with a progress
# bar when the run is long), over the workers
# of the user's future plan, or over a parallel cluster, and bound back in
# order. Every tile is a pure function of its arguments, so the bound result
# is identical to the one of a single call.

# Whether the user set a future plan that runs elsewhere than here.
future_plan_active <- function() {
  if (!requireNamespace("future", quietly = TRUE)) return(FALSE)
  !inherits(future::plan("next"), "sequential")
}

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
search_tiles <- function(x, count, upper = FALSE) {
  if (count <= 1) return(list(NULL))
  row_tiles(length(x), count, upper)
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
# Each tile carries the whole of the sets to its worker, so it is also made
# at least ten times as long as sending them is estimated to take (at 100
# MB/s): a set of 250 MB gets tiles of 25 s or more.
tile_count <- function(seconds, progress, sets = list()) {
  forced <- tile_option("ferrolune.search_tiles", "a whole number of tiles from 1", whole = TRUE)
  if (!is.null(forced)) return(as.integer(forced))
  if (scheduler_plan_active()) {
    per_tile <- tile_seconds(60)
    workers <- min(1e6, future::nbrOfWorkers())
    return(as.integer(max(1, min(workers, ceiling(seconds / per_tile)))))
  }
  if (future_plan_active()) {
    workers <- future::nbrOfWorkers()
    workers <- if (is.finite(workers)) max(1L, as.integer(workers)) else 1L
    bytes <- sum(vapply(Filter(Negate(is.null), sets), function(s) set_info(s)$packed_bytes, 0))
    per_tile <- max(tile_seconds(), 10 * bytes / 1e8)
    by_time <- if (is.finite(seconds) && seconds > 0) ceiling(seconds / per_tile) else 0
    return(as.integer(min(1e4, max(4L * workers, by_time))))
  }
  if (progress) return(as.integer(min(100, max(10, ceiling(seconds / 0.5)))))
  1L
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
  !isFALSE(getOption("ferrolune.progress")) && requireNamespace("cli", quietly = TRUE)
}

# fun(tile, ...) for every tile, in order: over the cluster `cl` when one is
# given, over the future plan when one is set, else here (with a progress
# bar when asked). `stop_if(result)` after each tile may end the run early
# (the results so far are returned, in order, those after the stop left
# out); `budget()`, when given, is passed to each tile as `max_pairs` when it
# starts (the pairs it may still return).
tile_apply <- function(tiles, fun, ..., cl = NULL, progress = FALSE, what = "Searching",
                       stop_if = NULL, budget = NULL) {
  # Workers side by side on this machine share its cores (threads.R).
  if (!is.null(cl)) {
    args <- share_threads(list(...), cluster_local_workers(cl))
    return(do.call(cluster_apply, c(list(cl, tiles, deparse(substitute(fun))), args)))
  }
  if (length(tiles) > 1 && future_plan_active()) {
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
  # Sending a tile and reading a result are not interrupted halfway (that
  # would leave the worker's connection out of step for the plan's next
  # futures): an interrupt is answered between them, while waiting.
  launch <- function(k) {
    a <- args
    if (!is.null(budget)) a$max_pairs <- budget()
    suspendInterrupts(future::future(quote(do.call(fun, c(list(tile), a))), substitute = FALSE,
                                     globals = list(fun = fun, tile = tiles[[k]], a = a),
                                     packages = "Ferrolune", seed = NULL))
  }
  # A run that ends early (an interrupt, a time limit) leaves its tiles on
  # the workers; the plan's next futures have been seen to read one of
  # those results where their own should be ("out of sync"). The workers of
  # a multisession plan, which the plan started, are started anew instead
  # (about a second); other plans' workers are the user's, left as they are.
  done <- FALSE
  on.exit(if (!done && length(running)) restart_multisession())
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

# ---------------------------------------------------------------------------
# Argument checks shared by the search functions: classed errors naming the
# argument and showing the value.

search_methods <- c("auto", "index", "scan")

check_set_arg <- function(x, arg) {
  if (is.null(x)) abort_argument(arg, "a signature set or a list of signatures", x)
  as_set_arg(x, arg)
}

# as_set(x), saying what was meant when a member of a list is itself a
# signature set (the member's own error would only say "expecting a
# string"). Looked at only when a member fails, so a good list costs nothing
# more.
as_set_arg <- function(x, arg) {
  withCallingHandlers(as_set(x), ferrolune_member_error = function(e) {
    k <- e$member
    if (is.list(x) && !inherits(x, "ferrolune_set") && !is.data.frame(x) &&
        isTRUE(k >= 1 && k <= length(x)) && inherits(x[[k]], "ferrolune_set")) {
      abort_ferrolune(
        sprintf(paste("`%s` is a list whose member %d is a signature set, not a signature:",
                      "give the set itself, or join sets with c()"), arg, k),
        "ferrolune_argument_error", argument = arg, member = k)
    }
  })
}

check_within_arg <- function(within) {
  if (missing(within)) {
    abort_ferrolune("`within` is missing: give limits such as `c(dct = 8)`",
                    "ferrolune_argument_error", argument = "within")
  }
  # Limits are a plain named vector or list: an object of some class would
  # be read through its own methods.
  ok <- !is.object(within) && (is.numeric(within) || (is.list(within) && all(vapply(within, function(v)
    is.numeric(v) && length(v) == 1, TRUE)))) && length(within) >= 1
  values <- if (ok) unlist(within, use.names = FALSE) else NULL
  nm <- if (ok) names(within)
  if (!ok || !is.numeric(values) || length(values) != length(within) ||
      is.null(nm) || !all(nm %in% measure_names) || anyDuplicated(nm)) {
    abort_argument("within", "numeric limits named by distinct measures among \"dct\", \"mw\", \"rd\" and \"hstrada\"",
                   within)
  }
  check_limit_ranges(stats::setNames(as.list(as.double(values)), nm))
  limits <- rep(NA_real_, 4)
  limits[match(nm, measure_names)] <- as.double(values)
  names(limits) <- measure_names
  limits
}

# The further measures of a search: NULL for all four, or any of them (none
# at all included).
check_measures_arg <- function(measures) {
  if (is.null(measures)) return(measure_names)
  if (is.character(measures) && !length(measures)) return(character())
  check_measures(measures)
}

check_method_arg <- function(method) {
  if (is.object(method) || !is.character(method) || length(method) != 1 || is.na(method) ||
      !method %in% search_methods) {
    abort_argument("method", "one of \"auto\", \"index\" and \"scan\"", method)
  }
  match(method, search_methods) - 1L
}

check_count_arg <- function(value, arg) {
  # A count is a plain number: a classed object would answer is.na() and
  # the comparisons through its own methods.
  if (is.object(value) || !is.numeric(value) || length(value) != 1 || is.na(value) || value < 0 ||
      value != round(value)) {
    abort_argument(arg, "a whole number from 0", value)
  }
  as.double(value)
}

# The measure columns of a result: those asked for and those the search
# uses, in the order dct, mw, rd, hstrada.
result_measures <- function(measures, used) {
  measure_names[measure_names %in% c(measures, used)]
}

# A data frame from equal-length columns without copying them.
new_frame <- function(columns) {
  n <- if (length(columns)) length(columns[[1]]) else 0L
  structure(columns, class = "data.frame", row.names = .set_row_names(n))
}

# Element `name` of every tile's result, bound in order (`empty` when none
# has any).
bind_parts <- function(parts, name, empty) {
  v <- unlist(lapply(parts, `[[`, name), use.names = FALSE)
  if (is.null(v)) empty else v
}

# The k-th measure's values of every tile's result, bound in order.
bind_values <- function(parts, k) {
  v <- unlist(lapply(parts, function(p) p$values[[k]]), use.names = FALSE)
  if (is.null(v)) double() else v
}

# The estimated seconds of a search on `threads` threads.
search_seconds <- function(x, y, limits, k, by, method, threads) {
  # Needed for a progress bar and for sizing the tiles of a future plan
  # (a scheduler's among them).
  if (!progress_enabled() && !future_plan_active()) return(0)
  cost <- .Call(FerroluneSearchCost, unclass(x), if (is.null(y)) NULL else unclass(y), NULL, limits,
                k, by, method)
  cost[[1]] / threads
}
