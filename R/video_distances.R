#' Distances between many signatures
#'
#' `video_distances()` compares every signature of `x` with every signature
#' of `y`; `video_dist()` compares the signatures of one set with each other
#' and gives [stats::dist] objects, ready for [stats::hclust()]. Every value
#' is the one [video_distance()] gives for the same two signatures, to the
#' last bit, whatever the number of threads.
#'
#' `x` and `y` may each be a [signature_set()], a list of signatures (read
#' into a set first) or a single signature (a list with a `dct` element that
#' is not a list). Preparing a set once and reusing it saves the reading.
#'
#' @param x The first signatures of each pair (`video_distance()`'s `a`).
#' @param y The second signatures of each pair (`video_distance()`'s `b`).
#' @param measures The measures to compute, any of `"dct"`, `"mw"`, `"rd"`
#'   and `"hstrada"`. `"rd"` costs by far the most; leave it out when the
#'   hashes are enough.
#' @param threads Number of threads sharing the work: by default
#'   [ferrolune_threads()] (an option, an environment variable, or every
#'   core); with 1 no thread is started. The threads run plain C++ on the packed data and
#'   call no R code; an interrupt is honoured between pieces of work.
#' @param format `"matrix"` for one matrix per measure, `"long"` for one data
#'   frame with a row per pair.
#' @param within With `format = "long"`, limits that keep only the pairs
#'   close enough, such as `c(dct = 12, mw = 0.2)`: a pair is kept when each
#'   measure named is between 0 (up to rounding: an `rd` of -2.2e-16 is 0,
#'   see [near_duplicates()]) and its limit (an `mw` of -1, hashes that
#'   cannot be compared, is never within). Each limit must lie in its
#'   measure's range (`dct` 0 to 64, `mw` and `rd` 0 to 1, `hstrada` 0 and
#'   up). `NULL` keeps every pair.
#'
#' @return For `video_distances()` with `format = "matrix"`, a named list
#'   with one `length(x)` by `length(y)` double matrix per measure, whose
#'   element `[i, j]` is the measure of `video_distance(x[[i]], y[[j]])` and
#'   whose dimnames are the names of the sets. With `format = "long"`, a data
#'   frame with the positions `i` and `j`, the names `x` and `y` (when the
#'   sets have names) and one column per measure, `x` varying fastest,
#'   holding only the pairs `within` the limits when they are given.
#'
#'   For `video_dist()`, a named list with one [stats::dist] object per
#'   measure, labelled with the set's names. The pair of members `i < j`
#'   holds `video_distance(x[[i]], x[[j]])`, the earlier member first (this
#'   matters for `rd` only), except that an `mw` that cannot be compared
#'   (-1 from [video_distance()]: lengths that differ or are 0) is `NA`
#'   there, so that [stats::hclust()] and other users of `dist` objects do
#'   not read it as a distance; one warning (class `ferrolune_mw_na_warning`, also `ferrolune_mw_na`) says
#'   how many pairs that is. [video_distance()] and the matrix form keep
#'   -1.
#'
#' @seealso [cluster_video_distances()] to spread one comparison over the
#'   workers of a cluster.
#' @examples
#' s <- signature_set(ferrolune_samples())
#'
#' # One new video against the collection: the near-duplicates stand out.
#' video_distances(s["beach"], s, c("dct", "mw"), format = "long",
#'                 within = c(dct = 12, mw = 0.2))
#'
#' # The collection against itself, grouped by the dct distance.
#' groups <- cutree(hclust(video_dist(s, "dct")$dct, method = "single"), h = 12)
#' split(names(groups), groups)
#' @export
video_distances <- function(x, y, measures = c("dct", "mw", "rd", "hstrada"), threads = ferrolune_threads(),
                            format = c("matrix", "long"), within = NULL) {
  if (missing(y)) {
    abort_ferrolune(paste("`y` is missing: video_distances() compares the members of `x` with those",
                          "of `y` (video_dist(x) gives the pairs within one set)"),
                    "ferrolune_argument_error", argument = "y")
  }
  list2env(comparison_args(measures, threads, format, within), environment())
  xo <- search_operand(x, "x")
  yo <- search_operand(y, "y")
  ids <- match(measures, measure_names) - 1L
  if (is.null(xo$archive) && is.null(yo$archive)) {
    # The sets' sizes and names come back from the one call that reads them.
    vals <- .Call(FerroluneSetDistances, xo$data, yo$data, ids, threads, format)
    if (format == "matrix") {
      names(vals) <- measures
      return(vals)
    }
    names(vals$values) <- measures
    return(long_pairs(vals$values, vals$nx, vals$x_names, vals$y_names, within))
  }
  # With an archive, its members are read where they lie; a removed member's
  # row or column is NA (and it is in no pair of the long form).
  vals <- archive_check(.Call(FerroluneArchiveDistances, native_operand(xo$data),
                              native_operand(yo$data), ids, threads))
  names(vals) <- measures
  nx <- operand_length(xo)
  x_names <- operand_names(xo)
  y_names <- operand_names(yo)
  if (format == "long") {
    live <- NULL
    if (!is.null(xo$archive) || !is.null(yo$archive)) {
      live <- outer(!operand_removed(xo), !operand_removed(yo), `&`)
    }
    return(long_pairs(vals, nx, x_names, y_names, within, live))
  }
  dn <- list(x_names, y_names)
  ny <- operand_length(yo)
  lapply(vals, function(v) {
    dim(v) <- c(nx, ny)
    if (!is.null(x_names) || !is.null(y_names)) dimnames(v) <- dn
    v
  })
}

# The pairs as rows (x varying fastest), only those within the limits (and
# those `live`, when given).
long_pairs <- function(vals, nx, x_names, y_names, within, live = NULL) {
  keep <- if (is.null(live)) NULL else as.vector(live)
  for (m in names(within)) {
    ok <- within_limit(vals[[m]], within[[m]])
    keep <- if (is.null(keep)) ok else keep & ok
  }
  if (is.null(keep)) {
    # Every pair: the positions repeated, without arithmetic on each pair.
    ny <- if (nx > 0) length(vals[[1]]) %/% nx else 0
    i <- rep.int(seq_len(nx), ny)
    j <- rep(seq_len(ny), each = nx)
  } else {
    k <- which(keep)
    i <- as.integer((k - 1) %% nx + 1)
    j <- as.integer((k - 1) %/% nx + 1)
  }
  pairs <- data.frame(i = i, j = j)
  if (!is.null(x_names)) pairs$x <- x_names[i]
  if (!is.null(y_names)) pairs$y <- y_names[j]
  for (m in names(vals)) pairs[[m]] <- if (is.null(keep)) vals[[m]] else vals[[m]][k]
  new_pairs(pairs)
}

# The arguments of a comparison but its operands, checked.
comparison_args <- function(measures, threads, format, within) {
  format <- check_format(format)
  measures <- check_measures(measures)
  list(format = format, measures = measures, threads = check_threads(threads),
       within = check_comparison_within(within, measures, format))
}

# The limits of a comparison in the long form: those of check_within(), for
# measures among those computed, as a named list; NULL for none.
check_comparison_within <- function(within, measures, format) {
  if (is.null(within)) return(NULL)
  if (format != "long") {
    abort_argument("within", "NULL unless format = \"long\"", within)
  }
  limits <- given_limits(check_within(within))
  if (!all(names(limits) %in% measures)) {
    abort_argument("within", "numeric limits named by the selected measures", within)
  }
  limits
}

#' @rdname video_distances
#' @export
video_dist <- function(x, measures = c("dct", "mw", "rd", "hstrada"), threads = ferrolune_threads()) {
  x <- as_set_arg(x, "x")
  measures <- check_measures(measures)
  threads <- check_threads(threads)
  n <- length(x)
  attrs <- lapply(measures, function(m) {
    list(Size = n, Labels = names(x), Diag = FALSE, Upper = FALSE, method = m,
         class = "dist")
  })
  vals <- .Call(FerroluneSetDistances, unclass(x), NULL, match(measures, measure_names) - 1L,
                threads, attrs)
  names(vals) <- measures
  if ("mw" %in% measures) {
    # hclust() and other users of dist objects take NA as missing; -1 would
    # read as a distance closer than any.
    bad <- vals$mw < 0
    if (any(bad)) {
      vals$mw[bad] <- NA_real_
      count <- sum(bad)
      warning(warningCondition(
        sprintf("%s pair%s of mw hashes could not be compared (their lengths differ or are 0): their mw is NA",
                format(count, big.mark = ","), if (count == 1) "" else "s"),
        class = c(scheme_classes("ferrolune_mw_na"), "ferrolune_warning")))
    }
  }
  vals
}

#' Distances over the workers of a cluster
#'
#' Splits `y` into one contiguous piece per worker of `cl` (a cluster from
#' the parallel package, such as [parallel::makePSOCKcluster()], or one
#' whose workers run on other machines), sends each worker `x` and its
#' piece, runs [video_distances()] there, and binds the pieces back in
#' order. The result is identical to `video_distances(x, y, ...)` in one
#' process. The pieces are the tiles that [near_duplicates()] and the other
#' searches use over a future plan; with the future package,
#' `future::plan(cluster, workers = cl)` runs those searches on the same
#' workers.
#'
#' Each worker needs R and Ferrolune installed, and must find
#' Ferrolune in its library path. For a cluster started from a project
#' library, set it on every worker with
#' `parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())` (the
#' function runs there; `clusterCall(cl, .libPaths, ...)` would only change
#' a copy of `.libPaths` and leave the workers' paths as they were).
#' What travels is the prepared set `x` to every worker and one piece of `y`
#' to each, serialised; the results travel back as double matrices. Sending
#' the pieces costs about as much as a fast comparison, so a cluster pays
#' when the measures are costly (`rd`) or `y` is already held by the
#' workers; see the README.
#'
#' Each piece is tagged, and its result must come back with the tag. A run
#' interrupted (or ended by a lost worker) while pieces were out leaves
#' their results queued on the workers, where a later call would read them
#' as its own: such a cluster is refused afterwards with an error of class
#' `ferrolune_cluster_error` (stop it with [parallel::stopCluster()] and
#' start a new one), and a result with another tag is never bound into an
#' answer.
#'
#' @param cl A cluster from the parallel package, with at least one worker
#'   (`NULL` or an empty cluster is an error of class
#'   `ferrolune_cluster_error`).
#' @inheritParams video_distances
#' @param threads Threads per worker; the workers on this host share its
#'   cores, each with at most cores / workers of them (at least one).
#' @return As [video_distances()]. With `format = "long"` and `within`, each
#'   worker sends back only the pairs within the limits, which keeps the
#'   traffic small for a large `y`.
#' @examples
#' \donttest{
#' cl <- parallel::makePSOCKcluster(2)
#' parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
#' s <- signature_set(ferrolune_samples())
#' d <- cluster_video_distances(cl, s["beach"], s, measures = "dct")
#' parallel::stopCluster(cl)
#' identical(d, video_distances(s["beach"], s, measures = "dct"))
#' }
#' @export
cluster_video_distances <- function(cl, x, y, measures = c("dct", "mw", "rd", "hstrada"),
                                    threads = 1L, format = c("matrix", "long"), within = NULL) {
  if (!inherits(cl, "cluster") || length(cl) < 1) {
    abort_argument("cl", "a cluster from the parallel package with at least one worker", cl,
                   class = "ferrolune_cluster_error")
  }
  # Checked and prepared here, once, rather than on every worker.
  list2env(comparison_args(measures, threads, format, within), environment())
  x <- as_set_arg(x, "x")
  y <- as_set_arg(y, "y")
  ny <- length(y)
  k <- min(length(cl), ny)
  if (k < 1) return(video_distances(x, y, measures, threads, format, within))
  # k contiguous pieces of y of nearly equal size, as the searches' tiles.
  tiles <- row_tiles(ny, k)
  pieces <- lapply(tiles, function(t) y[seq.int(t[[1]] + 1, length.out = t[[2]] - t[[1]])])
  res <- tile_apply(pieces, cluster_piece, cl = cl[seq_len(length(pieces))], query = x,
                    measures = measures, threads = threads, format = format, within = within)
  if (format == "long") {
    # Positions in y: each piece's own, shifted by the pieces before it.
    offset <- cumsum(c(0L, lengths(pieces)))
    for (p in seq_along(res)) res[[p]]$j <- res[[p]]$j + offset[[p]]
    out <- do.call(rbind, res)
    rownames(out) <- NULL
    return(out)
  }
  out <- lapply(measures, function(m) do.call(cbind, lapply(res, `[[`, m)))
  names(out) <- measures
  out
}

# What each worker runs for its piece (found there in the package by
# on_worker(), which says so when the package is missing).
cluster_piece <- function(part, query, measures, threads, format, within) {
  video_distances(query, part, measures = measures, threads = threads, format = format,
                  within = within)
}
