#' Plots of pairs and of groups of near-duplicates
#'
#' `plot()` on the pairs that `near_duplicates()` or
#' `video_distances(format = "long")` return draws the distribution of each
#' measure, one panel per measure, with the limits marked: the pairs split
#' into kinds (by default, the pairs within every limit against the others)
#' are drawn as overlaid histograms, each kind scaled to its own total (the
#' bars of a kind give the share of its pairs in each bin, adding up to 1),
#' so that a few near-duplicates show beside many unrelated pairs. The axis
#' of each panel spans the values drawn (from 0); a limit past them is named
#' at the panel's right edge. `mw` values of -1 (hashes that cannot be
#' compared) are left out and counted under the panel; an `rd` a rounding
#' below 0 is drawn at 0.
#'
#' `plot()` on groups (the result of `duplicate_groups()`) draws first, at
#' the top, how many groups of two or more members have each size (sizes 2,
#' 3 and 4, then bins 5-8, 9-16, ...), and under it the groups of two or
#' more members as small rings of labelled points, joined by the
#' pairs that made the group when they are known (or to the ring's centre
#' otherwise). By default only the `most` largest groups are drawn (ties to
#' the lower group number), so that a collection of any size gives a
#' readable plot in bounded time; `which` chooses the groups instead. What
#' is left out is said under the plot. Labels are cut to the room they have
#' (with `...`), and left out in groups of more than 12 members. Members
#' without a near-duplicate are drawn as a grey row at the bottom when
#' there are few of them, else counted. A subset of groups (`g[...]`) keeps
#' its class and can be plotted.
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
#' @param breaks Number of histogram bins per panel (about; whole-number
#'   measures get bins of whole numbers).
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
#'
#' # The groups the pairs within the limits make, at most the 6 largest.
#' found <- near_duplicates(s, within = c(dct = 12, mw = 0.2, rd = 0.2))
#' plot(duplicate_groups(found), most = 6)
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
  if (is.object(breaks) || !is.numeric(breaks) || length(breaks) != 1 || is.na(breaks) ||
      breaks < 1 || breaks > 1000) {
    abort_argument("breaks", "a number of bins from 1 to 1000", breaks)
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
      usable <- !is.na(v) & v >= -limit_tolerance
      v[usable & v <= limit_tolerance] <- 0  # rd's rounding about 0 drawn at 0
      lim <- within[[m]]
      br <- pair_breaks(v[usable], breaks, lim)
      hs <- lapply(kinds, function(kd) {
        counts <- graphics::hist(v[usable & by == kd], breaks = br, plot = FALSE)$counts
        if (sum(counts)) counts / sum(counts) else counts
      })
      top <- max(1e-9, unlist(hs))
      graphics::plot(NULL, xlim = range(br), ylim = c(0, top * 1.08), xlab = measure_label(m),
                     ylab = "share of the kind's pairs", main = m, ...)
      for (h in seq_along(hs)) {
        graphics::rect(br[-length(br)], 0, br[-1], hs[[h]], col = fill[[h]], border = col[[h]])
      }
      if (!is.null(lim)) {
        if (lim <= max(br)) {
          graphics::abline(v = lim, lty = 2, lwd = 2)
          # Inside the panel, beside the line: clear of the title; left of
          # it when the right would cut it at the panel's edge.
          label <- limit_label(lim, graphics::par("usr")[1:2], function(text) {
            graphics::strwidth(text, cex = 0.75)
          })
          graphics::mtext(label$text, side = 3, at = lim, line = -1, adj = label$adj, cex = 0.75)
        } else {
          graphics::mtext(sprintf("limit %s (right of the axis) -> ", format(lim)), side = 3,
                          adj = 1, line = -1, cex = 0.75)
        }
      }
      spread <- if (any(usable)) range(v[usable]) else c(0, 1)
      if (spread[[1]] == spread[[2]]) {
        graphics::mtext(sprintf("all %s pairs at %s", format(sum(usable), big.mark = ","),
                                format(spread[[1]])), side = 3, line = -2.2, cex = 0.75)
      }
      dropped <- sum(!usable)
      if (dropped) {
        graphics::mtext(sprintf("%s pair%s not comparable (-1)", format(dropped, big.mark = ","),
                                if (dropped == 1) "" else "s"), side = 1, line = 3.4, cex = 0.7)
      }
      if (m == measures[[1]] && length(kinds) > 1) {
        counts <- vapply(kinds, function(kd) sum(by == kd), 0L)
        graphics::legend("topright", inset = c(0, 0.08),
                         legend = sprintf("%s (%s)", kinds,
                                          trimws(format(counts, big.mark = ","))),
                         fill = fill, border = col, bty = "n", cex = 0.85)
      }
    }
    if (!is.null(main)) graphics::mtext(main, outer = TRUE, font = 2, line = 0.5)
  }, error = plot_failure("the pairs"))
  invisible(x)
}

# The label of a limit drawn at `lim` on an axis spanning `usr`: right of
# the line (adj 0) when it fits there, else left of it (adj 1). `width(text)`
# is a text's width in the axis' units.
limit_label <- function(lim, usr, width) {
  right <- sprintf(" limit %s", format(lim))
  if (lim + width(right) <= usr[[2]]) return(list(text = right, adj = 0))
  left <- sprintf("limit %s ", format(lim))
  if (lim - width(left) >= usr[[1]]) return(list(text = left, adj = 1))
  list(text = right, adj = 0)
}

# The bins of one panel, from 0 to the largest value drawn, about `breaks`
# of them. Values on a grid (whole numbers for dct and hstrada, multiples of
# 1 / (8 * length) for mw) get bins of whole steps of the grid, centred on
# its points, so that no bin catches one point more than its neighbours.
# With every value at 0 the axis spans a tenth of the limit (or of 1).
pair_breaks <- function(v, breaks, lim = NULL) {
  top <- if (length(v)) max(v) else 0
  u <- if (length(v) <= 1e6) sort(unique(v)) else numeric()
  if (length(u) >= 2) {
    d <- diff(u)
    # The grid's step: the least difference, or a whole part of it.
    step <- NA
    for (k in 1:64) {
      st <- min(d) / k
      if (all(abs(d / st - round(d / st)) < 1e-6)) {
        step <- st
        break
      }
    }
    if (!is.na(step) && top / step <= 1e6) {
      width <- step * max(1, ceiling((top / step + 1) / breaks))
      start <- u[[1]] - step * floor(u[[1]] / step + 1e-6) - step / 2  # the grid point by 0
      return(seq(start, top + width, by = width))
    }
  }
  if (top <= 0) top <- if (is.null(lim) || lim <= 0) 0.1 else lim / 10
  br <- pretty(c(0, top), n = breaks)
  br[br >= 0 | seq_along(br) == 1]
}

#' @rdname plot.ferrolune
#' @param pairs For groups: the pairs that made them (with columns `i` and
#'   `j`, positions of members), drawn as lines; by default those kept with
#'   the groups, if any.
#' @param which For groups: the group numbers to draw, in that order; by
#'   default the `most` largest groups of two or more members.
#' @param most For groups: how many groups to draw at most when `which` is
#'   not given.
#' @param singletons For groups: draw the members without a near-duplicate
#'   (as a labelled row when there are at most 40 of them, else counted).
#' @param sizes For groups: draw the distribution of the groups' sizes over
#'   the rings.
#' @param cex Size of the labels.
#' @export
plot.ferrolune_groups <- function(x, pairs = attr(x, "pairs"), which = NULL, most = 12L,
                                  singletons = TRUE, sizes = TRUE, main = NULL, cex = 0.7, ...) {
  if (!isTRUE(singletons) && !isFALSE(singletons)) {
    abort_argument("singletons", "TRUE or FALSE", singletons)
  }
  if (!isTRUE(sizes) && !isFALSE(sizes)) abort_argument("sizes", "TRUE or FALSE", sizes)
  if (is.object(most) || !is.numeric(most) || length(most) != 1 || is.na(most) || most < 1 ||
      most > 1e4 || most != round(most)) {
    abort_argument("most", "a whole number of groups from 1 to 10000", most)
  }
  g <- as.integer(unclass(x))
  n <- length(g)
  if (anyNA(g) || any(g < 1L)) abort_argument("x", "groups numbered from 1", x)
  # The labels are sized before anything is drawn: a size that is not one
  # is the plot's own error, as the graphics functions' would be.
  if (!is.numeric(cex) || length(cex) != 1 || is.na(cex) || cex <= 0) {
    abort_ferrolune(sprintf("cannot draw the groups: `cex` must be a positive number, not %s",
                            show_value(cex)), "ferrolune_plot_error")
  }
  if (!is.null(pairs) && (!is.data.frame(pairs) || !all(c("i", "j") %in% names(pairs)) ||
                          !is.numeric(pairs$i) || !is.numeric(pairs$j) ||
                          anyNA(pairs$i) || anyNA(pairs$j) ||
                          any(pairs$i < 1 | pairs$i > n | pairs$j < 1 | pairs$j > n))) {
    abort_argument("pairs", "a data frame of positions `i` and `j` of the members", pairs)
  }
  if (!is.null(which) && (is.object(which) || !is.numeric(which) || !length(which) ||
                          anyNA(which) || any(which != round(which)) || anyDuplicated(which) ||
                          !all(which %in% g))) {
    abort_argument("which", "distinct numbers of groups in `x`", which)
  }
  chosen <- group_selection(g, which, most, singletons)
  drawn <- chosen$drawn
  lone <- chosen$lone
  labels <- names(x)
  if (is.null(labels)) labels <- as.character(seq_len(n))
  # The members of each drawn group, in order, from one pass over x.
  at <- which(g %in% drawn)
  members <- split(at, factor(g[at], levels = drawn))

  sizes_of <- tabulate(g, nbins = max(c(g, 0L)))
  sizes <- sizes && any(sizes_of >= 2)

  tryCatch({
    old <- graphics::par(mar = c(if (nzchar(chosen$note)) 2.5 else 0.5, 0.5,
                                 if (is.null(main) || sizes) 0.5 else 2.5, 0.5),
                         oma = c(0, 0, if (!is.null(main) && sizes) 2 else 0, 0))
    on.exit(graphics::par(old))
    if (sizes) {
      # First the distribution of the groups' sizes, over the rings.
      graphics::layout(matrix(1:2, 2), heights = c(1, 2.2))
      on.exit(graphics::layout(1), add = TRUE)
      draw_group_sizes(sizes_of)
      if (!is.null(main)) graphics::mtext(main, outer = TRUE, font = 2, line = 0.5)
      main <- NULL
      graphics::par(mar = c(if (nzchar(chosen$note)) 2.5 else 0.5, 0.5, 0.5, 0.5))
    }
    k <- length(drawn)
    show_lone <- chosen$show_lone
    extra <- if (show_lone) 0.8 else 0
    # A grid of square cells, as large as the plotting region allows.
    graphics::plot.new()
    pin <- graphics::par("pin")
    cols <- 1L
    if (k > 1) {
      tried <- seq_len(k)
      cell <- pmin(pin[[1]] / tried, pin[[2]] / (ceiling(k / tried) + extra))
      cols <- tried[[which.max(cell)]]
    }
    rows <- if (k) ceiling(k / cols) else 0
    graphics::plot.window(xlim = c(0, cols), ylim = c(-extra, max(rows, 0.2)), asp = 1, ...)
    if (!is.null(main)) graphics::title(main = main)
    # Room for a label, in user units: to the cell's edge beside the ring,
    # the cell's width above and below it.
    fit <- function(text, room, size, font = 1) {
      w <- graphics::strwidth(text, cex = size, font = font)
      long <- w > room & nchar(text) > 1
      keep <- pmax(1L, floor(nchar(text) * room / w) - 1L)
      text[long] <- paste0(substr(text[long], 1L, keep[long]), "...")
      text
    }
    high <- graphics::strheight("Mg", cex = cex) * 1.2  # a label's height, with room
    gap <- graphics::strwidth("m", cex = cex) * 0.3 + high / 2
    palette <- c("#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9")
    pos <- matrix(NA_real_, n, 2)
    colour <- rep(NA_character_, n)
    # The ring as large as leaves room, in its cell of height 1, for the two
    # title lines and a label over its top point and under its bottom one;
    # in cells too small for that, points only.
    offset <- graphics::strwidth("m", cex = cex) * 0.3
    ring <- min(0.26, 0.5 - 3 * high - offset)
    labelled <- ring >= 0.12
    if (!labelled) ring <- 0.3
    title_y <- 0.5 - high / 2
    for (c in seq_len(k)) {
      mem <- members[[c]]
      cx <- (c - 1) %% cols + 0.5
      cy <- rows - (c - 1) %/% cols - 0.5
      angle <- 2 * pi * (seq_along(mem) - 1) / length(mem) + pi / 2
      pos[mem, ] <- cbind(cx + ring * cos(angle), cy + ring * sin(angle))
      colour[mem] <- palette[[(c - 1) %% length(palette) + 1]]
      graphics::symbols(cx, cy, circles = min(0.45, ring + 0.1), inches = FALSE, add = TRUE,
                        fg = "grey85")
      if (is.null(pairs)) {
        graphics::segments(cx, cy, pos[mem, 1], pos[mem, 2], col = colour[mem])
      }
      title <- sprintf("group %d: %d member%s", drawn[[c]], length(mem),
                       if (length(mem) == 1) "" else "s")
      if (graphics::strwidth(title, cex = cex, font = 2) > 0.95) {
        title <- sprintf("group %d (%d)", drawn[[c]], length(mem))
      }
      if (labelled && length(mem) <= 12) {
        # Each label centred under its point (over it for the top one), as
        # wide as the distance to the nearest point at about its height
        # (whose label is centred there too) and to the cell's edge.
        px <- pos[mem, 1]
        py <- pos[mem, 2]
        top <- seq_along(mem) == 1L
        ly <- ifelse(top, py + gap, py - gap)  # the labels' middles
        room <- pmin(0.95, 2 * (0.5 - abs(px - cx)) + 0.1)
        for (a in seq_along(mem)) {
          near <- abs(ly - ly[[a]]) < high & seq_along(mem) != a
          if (any(near)) room[[a]] <- min(room[[a]], abs(px[near] - px[[a]]) - 0.02)
        }
        text <- labels[mem]
        if (any(graphics::strwidth(text, cex = cex) > room)) {
          # Names that do not fit lose what they all begin with (said in
          # the group's title), as "...rest".
          common <- common_prefix(text)
          if (nchar(common) >= 3) {
            text <- ifelse(text == common, text, paste0("...", substring(text, nchar(common) + 1)))
            graphics::text(cx, cy + title_y - high, fit(sprintf("(%s...)", common), 0.95, cex),
                           cex = cex)
          }
        }
        graphics::text(px[top], py[top], fit(text[top], room[top], cex), pos = 3,
                       offset = 0.3, cex = cex)
        if (length(mem) > 1) {
          graphics::text(px[!top], py[!top], fit(text[!top], room[!top], cex), pos = 1,
                         offset = 0.3, cex = cex)
        }
      }
      graphics::text(cx, cy + title_y, fit(title, 0.95, cex, font = 2), cex = cex, font = 2)
    }
    if (!is.null(pairs) && nrow(pairs) && k) {
      i <- pairs$i
      j <- pairs$j
      shown <- !is.na(pos[i, 1]) & !is.na(pos[j, 1])
      graphics::segments(pos[i[shown], 1], pos[i[shown], 2], pos[j[shown], 1],
                         pos[j[shown], 2], col = "grey40")
    }
    placed <- which(!is.na(pos[, 1]))
    graphics::points(pos[placed, 1], pos[placed, 2], pch = 19, col = colour[placed], cex = 1.2)
    if (show_lone) {
      xs <- (seq_along(lone) - 0.5) * cols / length(lone)
      graphics::points(xs, rep(-0.3, length(lone)), pch = 19, col = "grey60")
      graphics::text(xs, rep(-0.3, length(lone)),
                     fit(labels[lone], cols / length(lone) * 0.95, cex * 0.85), pos = 3,
                     cex = cex * 0.85, col = "grey30")
    }
    if (nzchar(chosen$note)) graphics::mtext(chosen$note, side = 1, line = 1, cex = cex)
  }, error = plot_failure("the groups"))
  invisible(x)
}

# The bars of how many groups have each size (group_size_table()), each
# with its count over it.
draw_group_sizes <- function(sizes) {
  t <- group_size_table(sizes)
  graphics::par(mar = c(3.2, 5, 2, 0.5))
  top <- max(t$groups)
  # Bars of one width however few they are.
  mids <- graphics::barplot(t$groups, names.arg = t$size, ylim = c(0, top * 1.25),
                            xlim = c(0, 1.2 * max(length(t$groups), 10)), width = 1, space = 0.2,
                            col = "#88CCEE", border = "#44AA99", axes = FALSE, cex.names = 0.9,
                            main = "Sizes of the groups with near-duplicates", cex.main = 0.95)
  ticks <- pretty(c(0, top))
  ticks <- ticks[ticks <= top * 1.25 & ticks == round(ticks)]
  graphics::axis(2, at = ticks, labels = format_count(ticks), las = 1, cex.axis = 0.8)
  graphics::text(mids, t$groups, format_count(t$groups), pos = 3, cex = 0.8, xpd = TRUE)
  graphics::mtext("members per group", side = 1, line = 2.1, cex = 0.8)
  graphics::mtext("groups", side = 2, line = 3.8, cex = 0.8)
}

# The groups a plot draws (`which`, or the `most` largest of two or more
# members, ties to the lower number), the members without a near-duplicate,
# whether they are drawn (at most 40), and the note saying what is not.
group_selection <- function(g, which, most, singletons) {
  sizes <- tabulate(g, nbins = max(c(g, 0L)))
  multi <- which(sizes >= 2)
  drawn <- if (is.null(which)) {
    largest_groups(sizes, most)
  } else {
    as.integer(which)
  }
  lone <- which(sizes[g] == 1L)
  show_lone <- singletons && length(lone) > 0 && length(lone) <= 40
  left_out <- setdiff(multi, drawn)
  count <- function(k, what) {
    sprintf("%s %s%s", format(k, big.mark = ",", scientific = FALSE), what, if (k == 1) "" else "s")
  }
  said <- character()
  if (length(left_out)) {
    said <- c(said, sprintf("%s of %s members not drawn (%s; `which =` chooses)",
                            count(length(left_out), "more group"),
                            paste(unique(range(sizes[left_out])), collapse = " to "),
                            count(sum(sizes[left_out]), "member")))
  }
  if (length(lone) && !(singletons && show_lone)) {
    said <- c(said, sprintf("%s without a near-duplicate not drawn", count(length(lone), "member")))
  } else if (length(lone)) {
    said <- c(said, sprintf("%s without a near-duplicate", count(length(lone), "member")))
  }
  list(drawn = drawn, lone = lone, show_lone = show_lone, left_out = left_out,
       note = paste(said, collapse = "; "))
}

# The longest text that every element of `text` begins with.
common_prefix <- function(text) {
  if (!length(text)) return("")
  first <- text[[1]]
  k <- nchar(first)
  while (k > 0 && !all(startsWith(text, substr(first, 1, k)))) k <- k - 1L
  substr(first, 1, k)
}

#' @export
print.ferrolune_groups <- function(x, ...) {
  g <- as.integer(unclass(x))
  sizes <- tabulate(g, nbins = max(c(g, 0L)))
  multi <- sum(sizes >= 2)
  cat(sprintf("<ferrolune_groups: %s member%s in %s group%s, %s of them with near-duplicates>\n",
              format_count(length(g)), if (length(g) == 1) "" else "s", format_count(length(sizes)),
              if (length(sizes) == 1) "" else "s", format_count(multi)))
  if (multi) {
    t <- group_size_table(sizes)
    big <- largest_groups(sizes, 1L)
    cat(sprintf("Groups of %s; the largest, group %s, has %s members\n",
                paste(sprintf("%s: %s", t$size, format_count(t$groups)), collapse = ", of "),
                format_count(big[[1]], big.mark = ""), format_count(sizes[[big[[1]]]])))
    cat("summary() shows the largest groups, split(names(x), x) the members of each, plot() both\n")
  }
  invisible(x)
}

#' @export
summary.ferrolune_groups <- function(object, most = 10L, ...) {
  if (is.object(most) || !is.numeric(most) || length(most) != 1 || is.na(most) || most < 0 ||
      most != round(most)) {
    abort_argument("most", "a whole number of groups from 0", most)
  }
  g <- as.integer(unclass(object))
  sizes <- tabulate(g, nbins = max(c(g, 0L)))
  big <- largest_groups(sizes, most)
  nm <- names(object)
  if (is.null(nm)) nm <- as.character(seq_along(g))
  at <- which(g %in% big)
  firsts <- split(nm[at], factor(g[at], levels = big))
  largest <- data.frame(group = big, size = sizes[big],
                        members = vapply(firsts, function(m) {
                          shown <- paste(utils::head(m, 3), collapse = ", ")
                          if (length(m) > 3) paste0(shown, ", ...") else shown
                        }, ""), stringsAsFactors = FALSE, row.names = NULL)
  structure(list(members = length(g), groups = length(sizes), with_duplicates = sum(sizes >= 2),
                 members_with_duplicates = sum(sizes[sizes >= 2]), alone = sum(sizes == 1),
                 sizes = group_size_table(sizes), largest = largest),
            class = "summary.ferrolune_groups")
}

#' @export
print.summary.ferrolune_groups <- function(x, ...) {
  cat(sprintf("%s members in %s groups\n", format_count(x$members), format_count(x$groups)))
  cat(sprintf("  %s groups with near-duplicates (%s members), %s members without one\n",
              format_count(x$with_duplicates), format_count(x$members_with_duplicates),
              format_count(x$alone)))
  if (x$with_duplicates) {
    cat("Sizes of the groups with near-duplicates:\n")
    t <- x$sizes
    t$groups <- format_count(t$groups)
    t$members <- format_count(t$members)
    print(t, row.names = FALSE, right = TRUE)
    cat("Largest groups:\n")
    big <- x$largest
    big$members <- format(big$members)  # left-aligned, the numbers right
    print(big, row.names = FALSE, right = TRUE)
  }
  invisible(x)
}

# The groups of two or more members, largest first (ties to the lower
# group number), at most `most` of them.
largest_groups <- function(sizes, most) {
  multi <- which(sizes >= 2)
  ranked <- multi[order(-sizes[multi], multi)]
  ranked[seq_len(min(length(ranked), most))]
}

# How many groups of two or more members have each size: sizes 2, 3 and 4
# on their own, then bins doubling in width (5-8, 9-16, ...), those with
# no group left out; with the members they hold.
group_size_table <- function(sizes) {
  s <- sizes[sizes >= 2]
  lower <- c(2, 3, 4)
  upper <- c(2, 3, 4)
  lo <- 5
  while (length(s) && lo <= max(s)) {
    lower <- c(lower, lo)
    upper <- c(upper, 2 * lo - 2)
    lo <- 2 * lo - 1
  }
  bin <- findInterval(s, lower)
  groups <- tabulate(bin, nbins = length(lower))
  members <- vapply(seq_along(lower), function(b) sum(as.double(s[bin == b])), 0)
  keep <- groups > 0
  data.frame(size = ifelse(lower == upper, as.character(lower), paste0(lower, "-", upper))[keep],
             groups = groups[keep], members = members[keep], stringsAsFactors = FALSE)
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

# Pairs from a data frame, or from equal-length columns (made a data frame
# without copying them).
new_pairs <- function(df, within = NULL) {
  if (is.null(attr(df, "row.names", exact = TRUE))) {
    n <- length(df[[1]])
    attr(df, "row.names") <- if (n) c(NA_integer_, -n) else integer()
  }
  attr(df, "class") <- pairs_class
  attr(df, "within") <- within
  df
}
pairs_class <- c("ferrolune_pairs", "data.frame")

# Rows or columns of pairs are pairs found within the same limits: the
# limits stay, and so do the members of their set while the columns i and
# j that number them stay (a data frame's own `[` drops both when it
# selects columns).
#' @export
`[.ferrolune_pairs` <- function(x, ...) {
  out <- NextMethod()
  if (!inherits(out, "ferrolune_pairs")) return(out)
  attr(out, "within") <- attr(x, "within")
  attr(out, "members") <- if (all(c("i", "j") %in% names(out))) attr(x, "members")
  out
}

# Pairs print as a data frame would, but for the first `n` rows of many:
# a day's check of 1,000 pairs is no screen to scroll past.
#' @export
print.ferrolune_pairs <- function(x, ..., n = 10L) {
  if (is.object(n) || !is.numeric(n) || length(n) != 1 || is.na(n) || n < 0) {
    abort_argument("n", "a number of rows from 0", n)
  }
  rows <- nrow(x)
  within <- attr(x, "within")
  cat(sprintf("<ferrolune_pairs: %s pair%s%s>\n", format_count(rows), if (rows == 1) "" else "s",
              if (length(within)) {
                paste0(" within ", paste(names(within), unlist(within), collapse = ", "))
              } else {
                ""
              }))
  if (!rows) return(invisible(x))
  shown <- if (rows > 2 * n) utils::head(x, n) else x
  print(structure(unclass(shown), class = "data.frame", within = NULL, members = NULL), ...)
  if (nrow(shown) < rows) {
    cat(sprintf("... and %s more pairs (print(x, n = Inf) shows them all)\n",
                format_count(rows - nrow(shown))))
  }
  invisible(x)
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
