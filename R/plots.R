#' Plots of pairs and of groups of near-duplicates
#'
#' `plot()` on the pairs that `near_duplicates()` or
#' `video_distances(format = "long")` return draws the distribution of each
#' measure, one panel per measure, with the limits marked: the pairs split
#' into kinds (by default, the pairs within every limit against the others)
#' are drawn as overlaid histograms, each kind scaled to its own total, so
#' that a few near-duplicates show beside many unrelated pairs. `mw` values
#' of -1 (hashes that cannot be compared) are left out and counted under the
#' panel.
#'
#' `plot()` on groups (the result of `duplicate_groups()`) draws each group
#' of two or more members as a small ring of labelled points, joined by the
#' pairs that made the group when they are known (or to the ring's centre
#' otherwise); members without a near-duplicate are drawn as a grey row at
#' the bottom.
#'
#' Both use base graphics only.
#'
#' @param x Pairs (class `ferrolune_pairs`) or groups (class
#'   `ferrolune_groups`).
#' @param within Limits to mark, such as `c(dct = 12, mw = 0.2)`; by default
#'   those the pairs were found with, if any.
#' @param by The kind of each pair, one value per row (logical, factor or
#'   character), such as whether the two videos are known to be copies. By
#'   default pairs within every limit of `within` against the others.
#' @param measures The measures to draw; by default every measure column.
#' @param breaks Number of histogram bins per panel.
#' @param col Colours of the kinds, in the order of their levels.
#' @param main Title over the panels.
#' @param ... Further graphical parameters for the panels.
#' @return `x`, invisibly.
#' @examples
#' s <- signature_set(ferrolune_samples())
#' pairs <- video_distances(s, s, c("dct", "mw", "rd"), format = "long")
#' pairs <- pairs[pairs$i < pairs$j, ]
#' copies <- sub("_.*", "", pairs$x) == sub("_.*", "", pairs$y) &
#'   !grepl("unrelated", pairs$x)
#' plot(pairs, within = c(dct = 12, mw = 0.2, rd = 0.2),
#'      by = ifelse(copies, "near-duplicates", "unrelated"))
#' @name plot.ferrolune
NULL

#' @rdname plot.ferrolune
#' @export
plot.ferrolune_pairs <- function(x, within = attr(x, "within"), by = NULL, measures = NULL,
                                 breaks = 30L, col = NULL, main = NULL, ...) {
  present <- intersect(measure_names, names(x))
  if (is.null(measures)) measures <- present
  if (!is.character(measures) || !length(measures) || anyNA(measures) ||
      !all(measures %in% present)) {
    abort_argument("measures", sprintf("measure columns of the pairs (%s)",
                                       paste(present, collapse = ", ")), measures)
  }
  within <- plot_limits(within)
  n <- nrow(x)
  if (is.null(by)) by <- pair_kinds(x, within)
  if (!is.atomic(by) || length(by) != n) {
    abort_argument("by", sprintf("one value per pair (%d)", n), by)
  }
  by <- tryCatch(droplevels(as.factor(by)), error = function(e) {
    abort_argument("by", sprintf("one value per pair (%d)", n), by)
  })
  kinds <- levels(by)
  if (is.null(col)) col <- c("#D55E00", "#0072B2", "#009E73", "#CC79A7", "#E69F00")

  tryCatch({
    col <- rep_len(col, max(length(kinds), 1L))
    fill <- grDevices::adjustcolor(col, alpha.f = 0.45)
    k <- length(measures)
    old <- graphics::par(mfrow = if (k <= 3) c(1, k) else c(2, 2), mar = c(4.5, 4, 2.5, 1),
                         oma = c(0, 0, if (is.null(main)) 0 else 2, 0))
    on.exit(graphics::par(old))
    for (m in measures) {
      v <- x[[m]]
      usable <- !is.na(v) & v >= 0
      lim <- within[[m]]
      range <- range(c(v[usable], lim, 0), finite = TRUE)
      if (range[1] == range[2]) range <- range + c(-0.5, 0.5)
      br <- pretty(range, n = breaks)
      hs <- lapply(kinds, function(kd) {
        graphics::hist(v[usable & by == kd], breaks = br, plot = FALSE)
      })
      top <- max(1e-9, unlist(lapply(hs, `[[`, "density")))
      graphics::plot(NULL, xlim = range(br), ylim = c(0, top * 1.08), xlab = measure_label(m),
                     ylab = "share of pairs (density)", main = m, ...)
      for (h in seq_along(hs)) {
        graphics::rect(hs[[h]]$breaks[-length(hs[[h]]$breaks)], 0, hs[[h]]$breaks[-1],
                       hs[[h]]$density, col = fill[[h]], border = col[[h]])
      }
      if (!is.null(lim)) {
        graphics::abline(v = lim, lty = 2, lwd = 2)
        graphics::mtext(sprintf("limit %s", format(lim)), side = 3, at = lim, line = 0.1,
                        cex = 0.75)
      }
      dropped <- sum(!usable)
      if (dropped) {
        graphics::mtext(sprintf("%d pair%s not comparable (-1)", dropped,
                                if (dropped == 1) "" else "s"), side = 1, line = 3.4, cex = 0.7)
      }
      if (m == measures[[1]] && length(kinds) > 1) {
        counts <- vapply(kinds, function(kd) sum(by == kd), 0L)
        graphics::legend("topright", legend = sprintf("%s (%d)", kinds, counts), fill = fill,
                         border = col, bty = "n", cex = 0.85)
      }
    }
    if (!is.null(main)) graphics::mtext(main, outer = TRUE, font = 2, line = 0.5)
  }, error = plot_failure("the pairs"))
  invisible(x)
}

#' @rdname plot.ferrolune
#' @param pairs For groups: the pairs that made them (with columns `i` and
#'   `j`, positions of members), drawn as lines; by default those kept with
#'   the groups, if any.
#' @param singletons For groups: draw the members without a near-duplicate.
#' @param cex Size of the labels.
#' @export
plot.ferrolune_groups <- function(x, pairs = attr(x, "pairs"), singletons = TRUE, main = NULL,
                                  cex = 0.7, ...) {
  if (!isTRUE(singletons) && !isFALSE(singletons)) {
    abort_argument("singletons", "TRUE or FALSE", singletons)
  }
  g <- as.integer(unclass(x))
  n <- length(g)
  if (anyNA(g) || any(g < 1L)) abort_argument("x", "groups numbered from 1", x)
  if (!is.null(pairs) && (!is.data.frame(pairs) || !all(c("i", "j") %in% names(pairs)) ||
                          !all(c(pairs$i, pairs$j) %in% seq_len(n)))) {
    abort_argument("pairs", "a data frame of positions `i` and `j` of the members", pairs)
  }
  labels <- names(x)
  if (is.null(labels)) labels <- as.character(seq_len(n))
  sizes <- tabulate(g, nbins = max(c(g, 0L)))
  multi <- which(sizes >= 2)
  lone <- which(g %in% which(sizes == 1))
  cols <- ceiling(sqrt(length(multi)))
  rows <- if (length(multi)) ceiling(length(multi) / cols) else 0
  extra <- if (singletons && length(lone)) 1 else 0
  if (!length(multi)) cols <- 1
  tryCatch({
    old <- graphics::par(mar = c(0.5, 0.5, if (is.null(main)) 0.5 else 2.5, 0.5))
    on.exit(graphics::par(old))
    graphics::plot(NULL, xlim = c(0, cols), ylim = c(-0.8 * extra, rows), asp = 1, axes = FALSE,
                   xlab = "", ylab = "", main = main, ...)
    pos <- matrix(NA_real_, n, 2)
    palette <- c("#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9")
    colour <- rep(NA_character_, n)
    for (k in seq_along(multi)) {
      members <- which(g == multi[[k]])
      cx <- (k - 1) %% cols + 0.5
      cy <- rows - (k - 1) %/% cols - 0.5
      angle <- 2 * pi * (seq_along(members) - 1) / length(members) + pi / 2
      pos[members, ] <- cbind(cx + 0.28 * cos(angle), cy + 0.28 * sin(angle))
      colour[members] <- palette[[(k - 1) %% length(palette) + 1]]
      graphics::symbols(cx, cy, circles = 0.42, inches = FALSE, add = TRUE, fg = "grey80")
      if (is.null(pairs)) {
        graphics::segments(cx, cy, pos[members, 1], pos[members, 2], col = colour[members])
      }
      graphics::text(cx, cy + 0.47, sprintf("group %d (%d)", multi[[k]], length(members)),
                     cex = cex, font = 2)
    }
    if (!is.null(pairs) && nrow(pairs)) {
      i <- pairs$i
      j <- pairs$j
      drawn <- !is.na(pos[i, 1]) & !is.na(pos[j, 1])
      graphics::segments(pos[i[drawn], 1], pos[i[drawn], 2], pos[j[drawn], 1], pos[j[drawn], 2],
                         col = "grey40")
    }
    placed <- which(!is.na(pos[, 1]))
    graphics::points(pos[placed, 1], pos[placed, 2], pch = 19, col = colour[placed], cex = 1.2)
    graphics::text(pos[placed, 1], pos[placed, 2], labels[placed], pos = 1, cex = cex,
                   offset = 0.35)
    if (extra) {
      xs <- seq(0.1, cols - 0.1, length.out = length(lone) + 2)[-c(1, length(lone) + 2)]
      graphics::points(xs, rep(-0.3, length(lone)), pch = 19, col = "grey60")
      graphics::text(xs, rep(-0.3, length(lone)), labels[lone], pos = 3, cex = cex * 0.85,
                     srt = 0, col = "grey30")
      graphics::text(cols / 2, -0.65, sprintf("%d member%s without a near-duplicate", length(lone),
                                             if (length(lone) == 1) "" else "s"), cex = cex)
    }
  }, error = plot_failure("the groups"))
  invisible(x)
}

#' @export
print.ferrolune_groups <- function(x, ...) {
  g <- as.integer(unclass(x))
  sizes <- tabulate(g, nbins = max(c(g, 0L)))
  cat(sprintf("<ferrolune_groups: %d member%s in %d group%s, %d of them with near-duplicates>\n",
              length(g), if (length(g) == 1) "" else "s", length(sizes),
              if (length(sizes) == 1) "" else "s", sum(sizes >= 2)))
  print(stats::setNames(g, names(x)), ...)
  invisible(x)
}

# The pairs of a search: a data frame with the class that plot() and print()
# know, keeping the limits it was found with.
# Graphics arguments passed on (`col`, `cex`, `main`, `...`) are checked by
# the graphics functions that use them; their errors are refused as the
# plot's own, classed, with what the graphics function said.
plot_failure <- function(what) {
  function(e) {
    abort_ferrolune(sprintf("cannot draw %s: %s", what, conditionMessage(e)),
                    "ferrolune_plot_error")
  }
}

new_pairs <- function(df, within = NULL) {
  class(df) <- c("ferrolune_pairs", "data.frame")
  attr(df, "within") <- within
  df
}

# Groups of near-duplicates: an integer vector (one group per member) with
# the class plot() knows, optionally keeping the pairs that made them.
new_groups <- function(groups, pairs = NULL) {
  structure(as.integer(groups), names = names(groups), pairs = pairs, class = "ferrolune_groups")
}

# The default kinds of pairs: within every limit (the rule of the searches)
# or beyond; all "pairs" when there are no limits.
pair_kinds <- function(x, within) {
  n <- nrow(x)
  if (!length(within) || !n) return(factor(rep("pairs", n)))
  inside <- rep(TRUE, n)
  for (m in intersect(names(within), names(x))) {
    inside <- inside & within_limit(x[[m]], within[[m]])
  }
  factor(ifelse(inside, "within the limits", "beyond"), levels = c("within the limits", "beyond"))
}

plot_limits <- function(within) {
  if (is.null(within)) return(list())
  if (is.object(within) || (!is.numeric(within) && !is.list(within))) {
    abort_argument("within", "numeric limits named by measures", within)
  }
  within <- tryCatch(as.list(unlist(within)), error = function(e) list())
  if (!length(within) || is.null(names(within)) ||
      !all(vapply(within, function(v) is.numeric(v) && length(v) == 1, TRUE))) {
    abort_argument("within", "numeric limits named by measures", within)
  }
  check_limit_ranges(within)
}

measure_label <- function(m) {
  switch(m, dct = "dct: differing bits of the 64-bit hash", mw = "mw: fraction of differing bits",
         rd = "rd: 1 - peak cross-correlation", hstrada = "hstrada: sum of byte differences", m)
}

# A subset of groups keeps its class (so it can be plotted) and the group
# numbers; the pairs kept with the groups follow, renumbered to the
# members' new positions (those with a member left out are dropped).
#' @export
`[.ferrolune_groups` <- function(x, i) {
  pos <- stats::setNames(seq_along(x), names(x))
  keep <- if (missing(i)) pos else tryCatch(pos[i], error = function(e) {
    abort_ferrolune(sprintf("cannot subset groups: %s", conditionMessage(e)),
                    "ferrolune_subscript_error")
  })
  out <- stats::setNames(as.integer(unclass(x))[keep], names(keep))
  pairs <- attr(x, "pairs")
  if (!is.null(pairs)) {
    at <- match(seq_along(x), keep)
    inside <- !is.na(at[pairs$i]) & !is.na(at[pairs$j])
    pairs <- pairs[inside, , drop = FALSE]
    pairs$i <- at[pairs$i]
    pairs$j <- at[pairs$j]
    attr(pairs, "members") <- list(length = length(out), names = names(out))
  }
  new_groups(out, pairs = pairs)
}
