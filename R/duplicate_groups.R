#' Groups of near-duplicate videos
#'
#' The connected components of the near-duplicate graph of `x`: two members
#' are in one group when a chain of pairs within the limits `within` (the
#' pairs of `near_duplicates(x, within = within)`) joins them. The pairs are
#' merged as they are found (union-find), never all held, so `within` may
#' be loose.
#'
#' Long runs, interrupts and future plans work as for [near_duplicates()]:
#' with a plan, each worker merges the pairs of its rows and the labels are
#' merged here.
#'
#' @inheritParams near_duplicates
#' @param x A signature set, a list of signatures or a single signature.
#' @return An integer vector with one group number per member of `x`, named
#'   by the members' names (no names when the set has none). Groups are
#'   numbered 1, 2, ... in the order of each group's first member; a member
#'   with no near-duplicate is a group of its own. Its class,
#'   `ferrolune_groups`, prints a summary and is drawn by
#'   [plot()][plot.ferrolune]; `unclass()` gives the plain integers.
#' @examples
#' s <- signature_set(ferrolune_samples())
#' g <- duplicate_groups(s, within = c(dct = 12))
#' split(names(g), g)
#' @useDynLib Ferrolune FerroluneDuplicateLabels FerroluneUnionLabels
#' @export
duplicate_groups <- function(x, within, threads = getOption("ferrolune.threads", 1L)) {
  if (is_archive(x)) return(archive_duplicate_groups(x, within, threads))
  x <- check_set_arg(x, "x")
  limits <- check_within_arg(within)
  threads <- check_threads(threads)
  seconds <- search_seconds(x, NULL, limits, NULL, NULL, 0L, threads)
  progress <- want_progress(seconds)
  tiles <- search_tiles(x, tile_count(seconds, progress), upper = TRUE)
  parts <- tile_apply(tiles, duplicate_labels_tile, x = unclass(x), limits = limits,
                      threads = threads, progress = progress, what = "Grouping near-duplicates")
  labels <- parts[[1]]
  for (p in parts[-1]) labels <- .Call(FerroluneUnionLabels, labels, seq_along(labels), p)
  # A label is the group's first member, so first appearances come in the
  # order of first members.
  groups <- match(labels, unique(labels))
  names(groups) <- names(x)
  new_groups(groups)
}

duplicate_labels_tile <- function(tile, x, limits, threads) {
  .Call(FerroluneDuplicateLabels, x, tile_rows(tile), as.double(limits), threads, 0L)
}
