#' Pairs of near-duplicate videos
#'
#' Finds every pair of signatures, one of `x` and one of `y` (or, with `y =
#' NULL`, two of `x`), that lies within the limits `within`, without
#' building the matrix of all pairs: the work is done in C++, tile by tile,
#' and only the pairs kept are stored.
#'
#' A pair is kept when each measure named in `within` lies between 0 and its
#' limit, both included (the rule of [video_distances()]' `within`); an `mw`
#' of -1 (hashes that cannot be compared) is never within. `rd` is 0 for a
#' digest against a shifted (rotated) copy of itself only up to rounding: it
#' can come out a few units of 2^-53 below 0 (about (n + 2) * 2^-53 at most
#' for digests of n bytes: -4.4e-16 has been seen at 40 bytes), so "0" means
#' anything from -1e-9 up, which is rounding and nothing else; the values
#' returned are the comparison's, unchanged. Each limit must lie in its
#' measure's range (`dct` 0 to 64, `mw` and `rd` 0 to 1, `hstrada` 0 and
#' up); one outside it is an error of class `ferrolune_limit_error`.
#' Measures are
#' tried cheapest first (`dct`, `mw`, `hstrada`, `rd`) and a pair is dropped
#' at the first limit it misses. Every value returned is the one
#' [video_distance()] gives for the pair, to the last bit, and the pairs are
#' exactly those of the full matrix filtered by the same limits, whatever
#' `threads` and `method`.
#'
#' @section Choosing limits:
#' A limit on `dct` alone is weak in a large collection. Two unrelated
#' 64-bit hashes differ in r bits or fewer with probability
#' `pbinom(r, 64, 0.5)` (about 2.3e-7 for 12 bits, 2.8e-10 for 8), and a
#' collection of n members has `n * (n - 1) / 2` pairs, so about
#' `choose(n, 2) * pbinom(r, 64, 0.5)` pairs fall within `dct = r` by
#' chance: 0.00003 among 18 members, 0.5 among 2,000, but about 4,600 among
#' 200,000 (`c(dct = 12)`), each able to merge two unrelated groups in
#' [duplicate_groups()]. Add limits on the other measures, such as
#' `c(dct = 12, mw = 0.2, rd = 0.2)`, which a chance pair must pass too
#' (unrelated `mw` hashes differ in about half their bits).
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
#' When the search is estimated to take more than about two seconds, it
#' shows a progress bar (package cli, when installed): on the console, and
#' in `Rscript` logs and other output to files as a line every few seconds.
#' A search within one set or archive (`y = NULL`) stays one call, which
#' moves the bar as it goes; one of `x` against `y` runs in tiles of rows
#' of `x`, the bar moving tile by tile. `options(ferrolune.progress = FALSE)` turns it off. An interrupt (Ctrl-C) is answered within a fraction of a second at
#' any thread count, and nothing is held afterwards. When a [future::plan()]
#' other than sequential is set, the search is cut into tiles of rows of `x`
#' that run on the plan's workers, each with `threads` threads, but no more
#' than its share of the cores when the workers are this machine's
#' processes (multisession, multicore), so that together they start no more
#' threads than there are cores; the result is identical to one process.
#' Each worker needs Ferrolune installed where it looks for packages. An
#' archive is cut the same way (by its positions when it is `x`); it
#' travels to a worker as its path and the commit the session holds, and
#' every tile reads that commit (kept on disk while the session holds it):
#' a commit that is gone fails the search with an error of class
#' `ferrolune_archive_gone`, never a result from another state. A tile is
#' sent only when a worker is free, and
#' each is estimated at no more than `getOption("ferrolune.tile_seconds",
#' 2)` seconds (raise it where starting a worker's job costs seconds, as on
#' a scheduler): an interrupt leaves each worker at most one tile to finish,
#' and a run that passes `max_pairs` stops sending tiles, each tile having
#' been allowed only the pairs still left under `max_pairs` when it
#' started.
#'
#' @param x,y Signature sets, lists of signatures, single signatures (see
#'   [video_distances()]) or archives ([open_archive()]). With `y = NULL`,
#'   the pairs `i < j` of `x`.
#' @param within Limits, such as `c(dct = 12, mw = 0.2, rd = 0.2)`: a
#'   numeric vector (or list of single numbers) named by distinct measures
#'   among `"dct"`, `"mw"`, `"rd"` and `"hstrada"`, each within its
#'   measure's range (the rule of every function that takes limits).
#' @param measures The measures whose values are returned for the pairs
#'   kept, beside those named in `within`; `NULL` (the default) gives all
#'   four.
#' @param threads Number of threads sharing the work; by default
#'   [ferrolune_threads()] (an option, an environment variable, or every
#'   core).
#' @param method `"auto"`, `"index"` (needs a `dct` limit) or `"scan"`.
#' @param max_pairs The most pairs to return. A search that finds more stops
#'   early with an error of class `ferrolune_too_many_pairs_error` (also
#'   `ferrolune_too_many_pairs`, and `ferrolune_error`) saying how many it
#'   found so far; use tighter limits
#'   or raise `max_pairs`. Each pair takes 32 bytes of the result (its
#'   positions and names) and 8 more per measure returned, and about twice
#'   that while the search runs (the tiles' pairs and the result they are
#'   bound into): the default, 5e7, with two measures needs about 2.4 GB
#'   for the result and 5 GB at the peak.
#'
#' @return A data frame (class `ferrolune_pairs`, drawn by [plot()][plot.ferrolune],
#'   printed as its count and its first 10 rows when it has more than 20:
#'   `print(pairs, n = Inf)` prints every row)
#'   with one row per pair, sorted by `i` then `j`: the
#'   positions `i` (in `x`) and `j` (in `y`, or in `x` when `y` is `NULL`),
#'   the members' names `x` and `y` (`NA` when the set has none), and one
#'   double column per measure (those of `measures` and `within`, in the
#'   order `dct`, `mw`, `rd`, `hstrada`). Its rows or columns (`pairs[...]`)
#'   keep the class and the limits it was found with.
#' @seealso [duplicate_groups()] for the groups these pairs make,
#'   [nearest_videos()] for the nearest members whatever their distance.
#' @examples
#' s <- signature_set(ferrolune_samples())
#' near_duplicates(s, within = c(dct = 12, mw = 0.2, rd = 0.2), measures = character())
#'
#' # One new video against the collection.
#' near_duplicates(s["beach"], s, within = c(dct = 12, mw = 0.2, rd = 0.2))
#' @export
near_duplicates <- function(x, y = NULL, within, measures = NULL,
                            threads = ferrolune_threads(), method = "auto",
                            max_pairs = 5e7) {
  search_over(x, y, engine_near_duplicates, shards_near_duplicates)(x, y, within, measures, threads,
                                                                     method, max_pairs)
}

engine_near_duplicates <- function(x, y, within, measures, threads, method, max_pairs) {
  xo <- search_operand(x, "x")
  yo <- search_operand(y, "y", optional = TRUE)
  a <- near_duplicates_args(within, measures, threads, method, max_pairs)
  max_pairs <- a$max_pairs

  run <- search_plan(xo, yo, limits = a$limits, method = a$method_id, threads = a$threads,
                     upper = is.null(yo), reports = is.null(yo))
  # Pairs kept by the tiles so far. Each tile may return only what is left
  # of max_pairs when it starts (it stops as soon as it finds more), and the
  # run stops at the first tile that passes it, here or over a future plan:
  # so no more than max_pairs (and, over a plan, what the tiles still
  # running when it stopped may hold, each within its own budget) is held.
  found <- 0
  count <- function(p) {
    found <<- found + if (is.null(p$too_many)) length(p$i) else p$too_many
    found > max_pairs
  }
  budget <- function() max(0, max_pairs - found)
  what <- "Finding near-duplicates"
  parts <- if (identical(run, one_tile)) {
    # One call here (an upload, the commonest), as tile_apply() would make it.
    list(native_near_duplicates(NULL, xo$data, yo$data, a$limits, a$ids, a$threads, a$method_id,
                                max_pairs))
  } else if (length(run$tiles) == 1) {
    # A self-join under its bar: one call, which moves it.
    list(with_progress(run$progress, what, native_near_duplicates, NULL, xo$data, NULL, a$limits,
                       a$ids, a$threads, a$method_id, max_pairs))
  } else {
    tile_apply(run$tiles, near_duplicates_tile, x = tile_operand(xo, run$remote),
               y = tile_operand(yo, run$remote), limits = a$limits, ids = a$ids,
               threads = a$threads, method = a$method_id, progress = run$progress,
               what = what, stop_if = count, budget = budget,
               remote = run$remote)
  }
  found <- 0
  for (p in parts) count(p)
  if (found > max_pairs) too_many_pairs(found, max_pairs)

  pairs <- new_pairs(bind_tiles(parts, c("i", "j", "x", "y"), a$columns), within = a$within)
  # The pairs of one set or archive know its members, so that
  # duplicate_groups() can make the groups from them (members without a
  # pair included, removed members of an archive left out).
  if (is.null(yo)) attr(pairs, "members") <- operand_members(xo, later = TRUE)
  pairs
}

# The arguments of near_duplicates() but its operands, checked (the last
# good ones are remembered: a daily job asks the same many times).
near_duplicates_args <- function(within, measures, threads, method, max_pairs) {
  if (missing(within)) check_within()
  key <- list(within, measures, threads, method, max_pairs)
  if (identical(key, checked_args$near_duplicates)) return(checked_args$near_duplicates_value)
  limits <- check_within(within)
  measures <- check_search_measures(measures)
  threads <- check_threads(threads)
  method_id <- check_method(method)
  max_pairs <- check_count(max_pairs, "max_pairs")
  if (method_id == 1L && is.na(limits[[1]])) {
    abort_argument("method", "\"auto\" or \"scan\" without a `dct` limit in `within`", method)
  }
  columns <- result_measures(measures, names(limits)[!is.na(limits)])
  value <- list(limits = limits, within = given_limits(limits), threads = threads,
                method_id = method_id, max_pairs = max_pairs, columns = columns,
                ids = match(columns, measure_names) - 1L)
  remember_args("near_duplicates", key, value)
}

# One tile: rows [tile[1], tile[2]) of x, or all of them for NULL. Top
# level, so that it travels to workers as a reference to the package.
near_duplicates_tile <- function(tile, x, y, limits, ids, threads, method, max_pairs) {
  native_near_duplicates(tile_rows(tile), native_operand(x), native_operand(y), limits, ids,
                         threads, method, max_pairs)
}

# The search of `rows` of x against y, each a set's parts (y NULL: x
# within itself) or an open archive's pointer.
# `progress`: NULL, or the function the join calls with the share of its
# work done (with_progress()).
native_near_duplicates <- function(rows, x, y, limits, ids, threads, method, max_pairs,
                                   progress = NULL) {
  if (typeof(x) != "externalptr" && typeof(y) != "externalptr") {
    return(.Call(FerroluneNearDuplicates, x, y, rows, limits, ids, threads, method,
                 as.double(max_pairs), progress))
  }
  res <- .Call(FerroluneArchiveNearDuplicates, x, y, rows, limits, ids, threads, method,
               as.double(max_pairs), progress)
  if (is.object(res)) archive_check(res) else res
}

too_many_pairs <- function(found, max_pairs) {
  abort_ferrolune(
    sprintf(paste("more than `max_pairs` = %s pairs are within the limits (%s found before the",
                  "search stopped): give tighter limits in `within`, or raise `max_pairs =`",
                  "(each pair takes 32 bytes of the result plus 8 per measure, and about",
                  "twice that while the search runs)"),
            format(max_pairs, big.mark = ",", scientific = FALSE),
            format(found, big.mark = ",", scientific = FALSE)),
    "ferrolune_too_many_pairs", found = found, max_pairs = max_pairs)
}
