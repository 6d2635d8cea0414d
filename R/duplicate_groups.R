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
#' `x` may also be the pairs that `near_duplicates(s, within = ...)` found
#' among the members of one set or archive `s` (or rows of them): the groups
#' are then those pairs' components, with no second search, and they keep
#' the pairs (drawn by [plot()][plot.ferrolune]).
#' `duplicate_groups(near_duplicates(s, within = w))` gives the groups of
#' `duplicate_groups(s, w)`. For an archive, removed members are in no
#' group, and the pairs kept with the groups number the members as the
#' groups do (live members from 1).
#'
#' @inheritParams near_duplicates
#' @param x A signature set, a list of signatures, a single signature or an
#'   archive; or the pairs `near_duplicates()` found among the members of
#'   one set or archive.
#' @param within Limits, as for [near_duplicates()]. With pairs, leave it
#'   out: the pairs were found with their own.
#' @return An integer vector with one group number per member of `x` (of
#'   the set the pairs came from), named by the members' names (no names
#'   when the set has none). Groups are
#'   numbered 1, 2, ... in the order of each group's first member; a member
#'   with no near-duplicate is a group of its own. Its class,
#'   `ferrolune_groups`, prints a summary of a few lines whatever the
#'   number of members (how many groups, how many of each size, the
#'   largest); `summary()` adds the largest groups (`most` of them, 10 by
#'   default) with their first members. It keeps its class under `[`, and is
#'   drawn by [plot()][plot.ferrolune] (the sizes, then the largest groups);
#'   `unclass()` gives the plain integers, `split(names(g), g)` the members
#'   of each group.
#' @examples
#' s <- signature_set(ferrolune_samples())
#' within <- c(dct = 12, mw = 0.2, rd = 0.2)
#' g <- duplicate_groups(s, within = within)
#' split(names(g), g)
#'
#' # From pairs already found: the same groups, no second search.
#' pairs <- near_duplicates(s, within = within)
#' identical(unclass(duplicate_groups(pairs)), unclass(g))
#' @export
duplicate_groups <- function(x, within, threads = ferrolune_threads()) {
  if (inherits(x, "ferrolune_pairs")) return(groups_of_pairs(x, if (!missing(within)) within))
  search_over(x, NULL, engine_duplicate_groups, shards_duplicate_groups)(x, within, threads)
}

engine_duplicate_groups <- function(x, within, threads) {
  xo <- search_operand(x, "x")
  limits <- check_within(within)
  threads <- check_threads(threads)
  run <- search_plan(xo, NULL, limits = limits, threads = threads, upper = TRUE, reports = TRUE)
  what <- "Grouping near-duplicates"
  if (length(run$tiles) == 1) {
    # Every member in one call (the whole-set join), its bar moved by it.
    labels <- with_progress(run$progress, what, duplicate_labels_tile, NULL, xo$data, limits,
                            threads)
    return(group_numbers(labels, operand_members(xo)))
  }
  parts <- tile_apply(run$tiles, duplicate_labels_tile, x = tile_operand(xo, run$remote),
                      limits = limits, threads = threads, progress = run$progress, what = what,
                      remote = run$remote)
  labels <- parts[[1]]
  for (p in parts[-1]) labels <- .Call(FerroluneUnionLabels, labels, seq_along(labels), p)
  group_numbers(labels, operand_members(xo))
}

duplicate_labels_tile <- function(tile, x, limits, threads, progress = NULL) {
  rows <- tile_rows(tile)
  if (is_set_data(x)) return(.Call(FerroluneDuplicateLabels, x, rows, limits, threads, 0L, progress))
  archive_check(.Call(FerroluneArchiveLabels, native_operand(x), rows, limits, threads, 0L, progress))
}

# The groups from the labels of every position (each the smallest position
# connected to it): numbered in the order of each group's first member,
# named by the members, removed members of an archive left out.
group_numbers <- function(labels, members, pairs = NULL) {
  if (!is.null(members$removed)) labels <- labels[!members$removed]
  # A label is the group's first member, so first appearances come in the
  # order of first members.
  groups <- match(labels, unique(labels))
  names(groups) <- members$names
  new_groups(groups, pairs = pairs)
}

# The groups the pairs of one set or archive make: the members come with
# the pairs (near_duplicates() keeps them), the edges are the rows.
groups_of_pairs <- function(pairs, within) {
  members <- attr(pairs, "members")
  n <- members$length
  if (!is.list(members) || !is.numeric(n) || length(n) != 1 || is.na(n) || n < 0 ||
      !is.numeric(pairs$i) || !is.numeric(pairs$j)) {
    abort_argument("x", paste("a signature set, or the pairs near_duplicates(s, within = ...)",
                              "found among the members of one set (those of two sets, or of",
                              "video_distances(), do not say which members have no pair)"),
                   pairs)
  }
  if (!is.null(within)) {
    limits <- check_within(within)
    if (!identical(given_limits(limits), attr(pairs, "within"))) {
      abort_argument("within", paste("left out with pairs, or the limits they were found with",
                                     "(to tighten them, keep fewer rows of the pairs)"), within)
    }
  }
  members <- found_members(members)
  if (members$length != n) {
    abort_argument("x", sprintf("pairs of members 1 to %.0f of their set", n), pairs)
  }
  i <- pairs$i
  j <- pairs$j
  removed <- members$removed
  if (anyNA(i) || anyNA(j) || any(i < 1 | i > n | j < 1 | j > n) ||
      (!is.null(removed) && (length(removed) != n || any(removed[i] | removed[j])))) {
    abort_argument("x", sprintf("pairs of members 1 to %.0f of their set", n), pairs)
  }
  labels <- .Call(FerroluneUnionLabels, seq_len(n), as.integer(i), as.integer(j))
  if (!is.null(removed)) {
    # The pairs kept with the groups count members as the groups do: live
    # ones only.
    at <- cumsum(!removed)
    pairs$i <- at[i]
    pairs$j <- at[j]
    attr(pairs, "members") <- list(length = sum(!removed), names = members$names)
  }
  group_numbers(labels, members, pairs = pairs)
}
