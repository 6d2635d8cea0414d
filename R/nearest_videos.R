#' Nearest videos
#'
#' For each member of `x`, its `k` nearest members of `y` by one measure
#' (with `y = NULL`, its `k` nearest among the other members of `x`),
#' computed in C++ without building the matrix of all pairs.
#'
#' Members are ordered by the measure `by`, ties going to the lower
#' position; an `mw` of -1 (hashes that cannot be compared) counts as farther
#' than any other value. When fewer than `k` members are there, all are
#' given. By `dct`, the nearest can come from an exact index on the `dct`
#' values (see [near_duplicates()]): the radius grows until `k` members lie
#' within it. The index is built for each call and dropped afterwards.
#' Every method and thread count gives identical results, and every value is
#' [video_distance()]'s for the pair `(x[[i]], y[[j]])`.
#'
#' Long runs, interrupts and future plans work as for [near_duplicates()].
#'
#' @param x,y Signature sets, lists of signatures, single signatures (see
#'   [video_distances()]) or archives. With `y = NULL`, each member's nearest among
#'   the other members of `x` (a member is never its own nearest).
#' @param measures The measures whose values are returned beside `by`;
#'   `NULL` (the default) gives all four.
#' @param threads Number of threads sharing the work; by default
#'   [ferrolune_threads()] (an option, an environment variable, or every
#'   core).
#' @param k The number of nearest members per member of `x`.
#' @param by The measure that orders them: `"dct"`, `"mw"`, `"rd"` or
#'   `"hstrada"`.
#' @param method `"auto"`, `"index"` (only with `by = "dct"`) or `"scan"`.
#'
#' @return A data frame with `k` rows per member of `x` (fewer when `y` has
#'   fewer members), sorted by `i` then `rank`: the positions `i` and `j`,
#'   `rank` (1 for the nearest), the names `x` and `y` (`NA` when the set
#'   has none) and one double column per measure (`by` and those of
#'   `measures`, in the order `dct`, `mw`, `rd`, `hstrada`).
#' @examples
#' s <- signature_set(ferrolune_samples())
#' nearest_videos(s["beach"], s, k = 4, measures = "mw")
#' nearest_videos(s, k = 1, by = "hstrada", measures = character())
#' @export
nearest_videos <- function(x, y = NULL, k = 10L, by = "dct", measures = NULL,
                           threads = ferrolune_threads(), method = "auto") {
  search_over(x, y, engine_nearest_videos, shards_nearest_videos)(x, y, k, by, measures, threads,
                                                                   method)
}

engine_nearest_videos <- function(x, y, k, by, measures, threads, method) {
  xo <- search_operand(x, "x")
  yo <- search_operand(y, "y", optional = TRUE)
  a <- nearest_args(k, by, measures, threads, method)

  run <- search_plan(xo, yo, k = a$k, by = a$by_id, method = a$method_id, threads = a$threads)
  parts <- tile_apply(run$tiles, nearest_videos_tile, x = tile_operand(xo, run$remote),
                      y = tile_operand(yo, run$remote), k = a$k, by = a$by_id, ids = a$ids,
                      threads = a$threads, method = a$method_id, progress = run$progress,
                      what = "Finding nearest videos", remote = run$remote)
  new_frame(bind_tiles(parts, c("i", "j", "rank", "x", "y"), a$columns))
}

nearest_videos_tile <- function(tile, x, y, k, by, ids, threads, method) {
  if (is_set_data(x) && is_set_data(y)) {
    return(.Call(FerroluneNearestVideos, x, y, tile_rows(tile), k, by, ids, threads, method))
  }
  archive_check(.Call(FerroluneArchiveNearest, native_operand(x), native_operand(y),
                      tile_rows(tile), k, by, ids, threads, method))
}

# The arguments of nearest_videos() but its operands, checked (the last
# good ones remembered, as near_duplicates_args() does).
nearest_args <- function(k, by, measures, threads, method) {
  key <- list(k, by, measures, threads, method)
  if (identical(key, checked_args$nearest)) return(checked_args$nearest_value)
  k <- check_count(k, "k")
  by_id <- check_by(by)
  measures <- check_search_measures(measures)
  threads <- check_threads(threads)
  method_id <- check_method(method)
  if (method_id == 1L && by_id != 0L) {
    abort_argument("method", "\"auto\" or \"scan\" unless `by = \"dct\"`", method)
  }
  columns <- result_measures(measures, by)
  remember_args("nearest", key, list(k = k, threads = threads, method_id = method_id, by_id = by_id,
                                     columns = columns, ids = match(columns, measure_names) - 1L))
}
