#' Pairs of near-duplicate videos
#'
#' Finds every pair of signatures, one of `x` and one of `y` (or, with `y =
#' NULL`, two of `x`), that lies within the limits `within`, without
#' building the matrix of all pairs: the work is done in C++, tile by tile,
#' and only the pairs kept are stored.
#'
#' A pair is kept when each measure named in `within` lies between 0 and its
#' limit, both included (the rule of [video_distances()]' `within`); an `mw`
#' of -1 (hashes that cannot be compared) is never within. Measures are
#' tried cheapest first (`dct`, `mw`, `hstrada`, `rd`) and a pair is dropped
#' at the first limit it misses. Every value returned is the one
#' [video_distance()] gives for the pair, to the last bit, and the pairs are
#' exactly those of the full matrix filtered by the same limits, whatever
#' `threads` and `method`.
#'
#' With a `dct` limit, the pairs can come from an exact index on the `dct`
#' values (multi-index hashing: the 64 bits are cut into blocks, and by the
#' pigeonhole principle a pair within r bits is within `floor(r / m)` bits
#' in one of m blocks) instead of a scan of every pair. The index is built
#' for each call over the members of `y` (of `x` when `y` is `NULL`) and
#' dropped afterwards; nothing is kept with the set. `method = "auto"`
#' chooses index or scan by an estimated cost; `"index"` and `"scan"` force
#' one. All three give identical results.
#'
#' @section Long runs:
#' When the session is interactive and the search is estimated to take more
#' than about two seconds, it runs in tiles with a progress bar (package
#' cli). An interrupt (Ctrl-C) is answered within a fraction of a second at
#' any thread count, and nothing is held afterwards. When a [future::plan()]
#' other than sequential is set (and the future.apply package is installed),
#' the search is cut into tiles of rows of `x` that run on the plan's
#' workers, each with `threads` threads; the result is identical to one
#' process. Each worker needs Ferrolune installed where it looks for
#' packages.
#'
#' @param x,y Signature sets, lists of signatures or single signatures
#'   (see [video_distances()]). With `y = NULL`, the pairs `i < j` of `x`.
#' @param within Limits, such as `c(dct = 8, mw = 0.25)`: a numeric vector
#'   (or list of numbers) named by measures among `"dct"`, `"mw"`, `"rd"` and
#'   `"hstrada"`.
#' @param measures The measures whose values are returned for the pairs
#'   kept, beside those named in `within`; `NULL` (the default) gives all
#'   four.
#' @param threads Number of threads sharing the work; the default comes from
#'   `getOption("ferrolune.threads", 1L)`.
#' @param method `"auto"`, `"index"` (needs a `dct` limit) or `"scan"`.
#' @param max_pairs The most pairs to return. A search that finds more stops
#'   early with an error of class `ferrolune_too_many_pairs` (and
#'   `ferrolune_error`) saying how many it found so far; use tighter limits
#'   or raise `max_pairs`. The default, 5e7, needs about 2 GB for the
#'   result.
#'
#' @return A data frame (class `ferrolune_pairs`, drawn by [plot()][plot.ferrolune])
#'   with one row per pair, sorted by `i` then `j`: the
#'   positions `i` (in `x`) and `j` (in `y`, or in `x` when `y` is `NULL`),
#'   the members' names `x` and `y` (`NA` when the set has none), and one
#'   double column per measure (those of `measures` and `within`, in the
#'   order `dct`, `mw`, `rd`, `hstrada`).
#' @seealso [duplicate_groups()] for the groups these pairs make,
#'   [nearest_videos()] for the nearest members whatever their distance.
#' @examples
#' s <- signature_set(ferrolune_samples())
#' near_duplicates(s, within = c(dct = 8), measures = c("dct", "mw"))
#'
#' # One new video against the collection.
#' near_duplicates(s["beach"], s, within = c(dct = 12, mw = 0.1), measures = "rd")
#' @useDynLib Ferrolune FerroluneNearDuplicates FerroluneSearchCost
#' @export
near_duplicates <- function(x, y = NULL, within, measures = NULL,
                            threads = getOption("ferrolune.threads", 1L), method = "auto",
                            max_pairs = 5e7) {
  if (is_archive(x) || is_archive(y)) return(archive_near_duplicates(x, y, within, measures, threads, method, max_pairs))
  x <- check_set_arg(x, "x")
  if (!is.null(y)) y <- as_set(y)
  limits <- check_within_arg(within)
  measures <- check_measures_arg(measures)
  threads <- check_threads(threads)
  method_id <- check_method_arg(method)
  max_pairs <- check_count_arg(max_pairs, "max_pairs")
  if (method == "index" && is.na(limits[["dct"]])) {
    abort_argument("method", "\"auto\" or \"scan\" without a `dct` limit in `within`", method)
  }
  columns <- result_measures(measures, names(limits)[!is.na(limits)])
  ids <- match(columns, measure_names) - 1L

  seconds <- search_seconds(x, y, limits, NULL, NULL, method_id, threads)
  progress <- want_progress(seconds)
  tiles <- search_tiles(x, tile_count(seconds, progress), upper = is.null(y))
  # Pairs kept by the tiles so far: tiles run here stop at the first that
  # passes max_pairs, so no more than about twice max_pairs is ever held.
  found <- 0
  count <- function(p) {
    found <<- found + if (is.null(p$too_many)) length(p$i) else p$too_many
    found > max_pairs
  }
  parts <- tile_apply(tiles, near_duplicates_tile, x = unclass(x),
                      y = if (is.null(y)) NULL else unclass(y), limits = limits, ids = ids,
                      threads = threads, method = method_id, max_pairs = max_pairs,
                      progress = progress, what = "Finding near-duplicates", stop_if = count)
  found <- 0
  for (p in parts) count(p)
  if (found > max_pairs) too_many_pairs(found, max_pairs)

  out <- list(i = bind_parts(parts, "i", integer()), j = bind_parts(parts, "j", integer()),
              x = bind_parts(parts, "x", character()), y = bind_parts(parts, "y", character()))
  for (k in seq_along(columns)) out[[columns[[k]]]] <- bind_values(parts, k)
  new_pairs(new_frame(out), within = as.list(limits[!is.na(limits)]))
}

# One tile: rows [tile[1], tile[2]) of x, or all of them for NULL. Top
# level, so that it travels to workers as a reference to the package.
near_duplicates_tile <- function(tile, x, y, limits, ids, threads, method, max_pairs) {
  .Call(FerroluneNearDuplicates, x, y, tile_rows(tile), as.double(limits), ids, threads, method,
        as.double(max_pairs))
}

too_many_pairs <- function(found, max_pairs) {
  abort_ferrolune(
    sprintf(paste("more than `max_pairs` = %s pairs are within the limits (%s found before the",
                  "search stopped): give tighter limits in `within`, or raise `max_pairs =`",
                  "(each pair takes about 40 bytes)"),
            format(max_pairs, big.mark = ",", scientific = FALSE),
            format(found, big.mark = ",", scientific = FALSE)),
    "ferrolune_too_many_pairs", found = found, max_pairs = max_pairs)
}
