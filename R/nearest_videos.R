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
#' @param x,y Signature sets, lists of signatures or single signatures
#'   (see [video_distances()]). With `y = NULL`, each member's nearest among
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
  if (is_shards(x) || is_shards(y)) return(shards_nearest_videos(x, y, k, by, measures, threads, method))
  if (is_archive(x) || is_archive(y)) return(archive_nearest_videos(x, y, k, by, measures, threads, method))
  x <- check_set_arg(x, "x")
  if (!is.null(y)) y <- as_set_arg(y, "y")
  a <- nearest_args(k, by, measures, threads, method)
  k <- a$k
  threads <- a$threads
  method_id <- a$method_id
  by_id <- a$by_id
  columns <- a$columns
  ids <- a$ids

  seconds <- search_seconds(x, y, NULL, k, by_id, method_id, threads)
  progress <- want_progress(seconds)
  tiles <- search_tiles(x, tile_count(seconds, progress, list(x, y)))
  parts <- tile_apply(tiles, nearest_videos_tile, x = unclass(x),
                      y = if (is.null(y)) NULL else unclass(y), k = k, by = by_id, ids = ids,
                      threads = threads, method = method_id, progress = progress,
                      what = "Finding nearest videos")
  out <- list(i = bind_parts(parts, "i", integer()), j = bind_parts(parts, "j", integer()),
              rank = bind_parts(parts, "rank", integer()), x = bind_parts(parts, "x", character()),
              y = bind_parts(parts, "y", character()))
  for (m in seq_along(columns)) out[[columns[[m]]]] <- bind_values(parts, m)
  new_frame(out)
}

nearest_videos_tile <- function(tile, x, y, k, by, ids, threads, method) {
  .Call(FerroluneNearestVideos, x, y, tile_rows(tile), as.double(k), by, ids, threads, method)
}

# The arguments of nearest_videos() but its sets, checked, as the set and
# the archive paths both take them.
nearest_args <- function(k, by, measures, threads, method) {
  k <- check_count_arg(k, "k")
  if (!is.character(by) || length(by) != 1 || is.na(by) || !by %in% measure_names) {
    abort_argument("by", "one of \"dct\", \"mw\", \"rd\" and \"hstrada\"", by)
  }
  measures <- check_measures_arg(measures)
  threads <- check_threads(threads)
  method_id <- check_method_arg(method)
  if (method == "index" && by != "dct") {
    abort_argument("method", "\"auto\" or \"scan\" unless `by = \"dct\"`", method)
  }
  by_id <- match(by, measure_names) - 1L
  columns <- result_measures(measures, by)
  ids <- match(columns, measure_names) - 1L
  list(k = k, threads = threads, method_id = method_id, by_id = by_id, columns = columns, ids = ids)
}
