# The plots, rendered to PNG files: the files must be images of the size
# asked for with something drawn on them; pairs and groups as printed.

# Width and height from the PNG header (the IHDR chunk), and the number of
# distinct colours when png is installed.
png_facts <- function(file) {
  bytes <- readBin(file, "raw", 33L)
  expect_identical(bytes[1:8], as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  be32 <- function(b) sum(as.numeric(b) * 256^(3:0))
  out <- list(width = be32(bytes[17:20]), height = be32(bytes[21:24]), colours = NA)
  if (requireNamespace("png", quietly = TRUE)) {
    img <- png::readPNG(file)
    expect_equal(dim(img)[1:2], c(out$height, out$width))
    out$colours <- nrow(unique(matrix(img, ncol = dim(img)[3])))
  }
  out
}

render <- function(width, height, code) {
  f <- tempfile(fileext = ".png")
  grDevices::png(f, width = width, height = height)
  ok <- FALSE
  on.exit(if (!ok) grDevices::dev.off())
  force(code)
  grDevices::dev.off()
  ok <- TRUE
  f
}

sample_pairs <- function() {
  s <- signature_set(ferrolune_samples())
  p <- video_distances(s, s, format = "long")
  p[p$i < p$j, ]
}

test_that("pairs plot: one panel per measure with the limits, as a PNG of the size asked", {
  p <- sample_pairs()
  expect_s3_class(p, "ferrolune_pairs")
  expect_s3_class(p, "data.frame")
  copies <- sub("_.*", "", p$x) == sub("_.*", "", p$y) & !grepl("unrelated", p$x)
  f <- render(900, 600, {
    expect_identical(plot(p, within = c(dct = 12, mw = 0.2), by = copies), p)
  })
  facts <- png_facts(f)
  expect_identical(c(facts$width, facts$height), c(900, 600))
  expect_gt(file.size(f), 5000)
  if (!is.na(facts$colours)) expect_gt(facts$colours, 8)  # fills, outlines, text: not blank

  # The limits kept with the pairs are the default; one measure gives one panel.
  near <- Ferrolune:::new_pairs(p[p$dct <= 12, ], within = list(dct = 12))
  f <- render(400, 300, plot(near, measures = "mw"))
  expect_identical(unlist(png_facts(f)[1:2]), c(width = 400, height = 300))
})

test_that("pairs plot: pairs that cannot be compared and bad arguments", {
  p <- video_distances(list(a = sig(mw = 1:3), b = sig(mw = 1:4)), list(c = sig(mw = 1:3)),
                       "mw", format = "long")
  expect_identical(p$mw[2], -1)
  f <- render(300, 300, plot(p))
  expect_gt(file.size(f), 1000)
  q <- sample_pairs()
  render(300, 300, {
    expect_s3_class(tryCatch(plot(q, measures = "nope"), error = identity), "ferrolune_argument_error")
    expect_s3_class(tryCatch(plot(q, by = 1:3), error = identity), "ferrolune_argument_error")
    expect_s3_class(tryCatch(plot(q, within = c(dct = "a")), error = identity),
                    "ferrolune_argument_error")
    # Graphics arguments are checked where they are used, and refused as
    # the plot's own errors.
    e <- tryCatch(plot(q, col = list(new.env())), error = identity)
    expect_s3_class(e, c("ferrolune_plot_error", "ferrolune_error"))
    expect_match(conditionMessage(e), "^cannot draw the pairs: ")
    expect_identical(plot(q[0, ]), q[0, ])
  })
})

test_that("groups plot: rings for the groups, the rest in a row", {
  s <- signature_set(ferrolune_samples())
  g <- Ferrolune:::new_groups(cutree(stats::hclust(video_dist(s, "dct")$dct, "single"), h = 12))
  expect_true(is.integer(g))
  expect_identical(names(g), names(s))
  expect_identical(unname(split(names(g), g)[[1]]),
                   c("beach", "beach_reencoded", "beach_cropped", "beach_trimmed"))
  expect_output(print(g), "18 members in 8 groups, 4 of them with near-duplicates")
  p <- sample_pairs()
  near <- p[p$dct <= 12, ]
  for (pairs in list(NULL, near)) {
    f <- render(700, 500, expect_identical(plot(g, pairs = pairs), g))
    facts <- png_facts(f)
    expect_identical(c(facts$width, facts$height), c(700, 500))
    if (!is.na(facts$colours)) expect_gt(facts$colours, 8)
  }
  render(300, 300, {
    expect_s3_class(tryCatch(plot(g, pairs = data.frame(i = 1, j = 99)), error = identity),
                    "ferrolune_argument_error")
    expect_s3_class(tryCatch(plot(g, cex = "big"), error = identity), "ferrolune_plot_error")
  })
})

test_that("pairs plot: bins span the values drawn, on their grid, each kind adding up to 1", {
  # Pairs found within loose limits sit near 0: the bins cover them, not the
  # empty range up to the limit (where they would make one bar).
  rd <- c(0, 0.0011, 0.004, 0.0063, 0.012)
  br <- Ferrolune:::pair_breaks(rd, 30, lim = 0.2)
  expect_lte(max(br), 0.02)
  expect_gte(length(br), 10)
  expect_true(all(rd >= min(br) & rd <= max(br)))
  # Whole numbers and mw's multiples of 1/576 get bins centred on them.
  expect_identical(Ferrolune:::pair_breaks(c(0, 3, 5, 12), 30), seq(-0.5, 12.5, by = 1))
  mw <- c(0, 3, 7, 20) / 576
  br <- Ferrolune:::pair_breaks(mw, 30)
  expect_equal(br[1:2], c(-0.5, 0.5) / 576)
  expect_identical(findInterval(mw, br), c(1L, 4L, 8L, 21L))
  # Every value at 0: one bin at 0 on an axis a tenth of the limit wide.
  expect_equal(range(Ferrolune:::pair_breaks(c(0, 0), 30, lim = 0.2)), c(0, 0.02))

  # Drawn at the sizes users have: all pairs of 20 members, and the pairs of
  # a collection found within limits (every one at rd 0: exact copies).
  s <- signature_set(ferrolune_samples())
  found <- near_duplicates(s[rep(1:18, 20)], within = c(dct = 12, mw = 0.2, rd = 0.2))
  expect_gt(nrow(found), 1000)
  f <- render(800, 600, expect_identical(plot(found), found))
  expect_identical(unlist(png_facts(f)[1:2]), c(width = 800, height = 600))
  render(300, 300, {
    expect_s3_class(tryCatch(plot(found, breaks = 0), error = identity), "ferrolune_argument_error")
  })
})

test_that("groups plot: the largest groups by default, what is left out said, in bounded work", {
  # 200,000 members: 5,000 groups of 3 to 7, the rest alone.
  sizes <- rep(3:7, 1000)
  g <- c(rep(seq_along(sizes), sizes), length(sizes) + seq_len(2e5 - sum(sizes)))
  g <- Ferrolune:::new_groups(stats::setNames(g, sprintf("video_%06d", seq_along(g))))
  chosen <- Ferrolune:::group_selection(unclass(g), NULL, 12L, TRUE)
  expect_identical(chosen$drawn, seq(5L, by = 5L, length.out = 12L))  # the 7s, lowest first
  expect_length(chosen$lone, 2e5 - sum(sizes))
  expect_false(chosen$show_lone)
  expect_identical(chosen$note, paste(
    "4,988 more groups of 3 to 7 members not drawn (24,916 members; `which =` chooses);",
    "175,000 members without a near-duplicate not drawn"))
  f <- render(900, 650, expect_identical(plot(g), g))
  if (!is.na(png_facts(f)$colours)) expect_gt(png_facts(f)$colours, 8)
  # Chosen groups, a few lone members drawn and said.
  few <- Ferrolune:::group_selection(c(1L, 1L, 2L, 3L, 3L, 3L), c(3L, 1L), 24L, TRUE)
  expect_identical(few$drawn, c(3L, 1L))
  expect_true(few$show_lone)
  expect_identical(few$note, "1 member without a near-duplicate")
  render(400, 300, {
    expect_identical(plot(g, which = c(2, 9, 179000)), g)
    for (bad in list(list(which = 0), list(which = c(1, 1)), list(which = "a"), list(most = 0),
                     list(most = 2.5))) {
      e <- tryCatch(do.call(plot, c(list(g), bad)), error = identity)
      expect_s3_class(e, "ferrolune_argument_error")
      expect_identical(e$argument, names(bad))
    }
  })
  # Labels that do not fit lose the start they share.
  expect_identical(Ferrolune:::common_prefix(c("video_000014", "video_000014_copy1")), "video_000014")
  expect_identical(Ferrolune:::common_prefix(c("a", "b")), "")
})

test_that("a subset of groups keeps its class, and the pairs follow the members", {
  s <- signature_set(ferrolune_samples())
  g <- duplicate_groups(near_duplicates(s, within = c(dct = 12, mw = 0.2, rd = 0.2)))
  sub <- g[c("city_cropped", "city", "unrelated_2", "city_reencoded")]
  expect_s3_class(sub, "ferrolune_groups")
  expect_identical(unclass(structure(sub, pairs = NULL)),
                   c(city_cropped = 2L, city = 2L, unrelated_2 = 6L, city_reencoded = 2L))
  p <- attr(sub, "pairs")
  # The three city pairs, in positions of the subset.
  expect_identical(sort(paste(p$x, p$y)), c("city city_cropped", "city city_reencoded",
                                           "city_reencoded city_cropped"))
  expect_identical(names(sub)[p$i], p$x)
  expect_identical(names(sub)[p$j], p$y)
  expect_identical(attr(p, "members"), list(length = 4L, names = names(sub)))
  expect_identical(unclass(structure(duplicate_groups(p), pairs = NULL)),
                   c(city_cropped = 1L, city = 1L, unrelated_2 = 2L, city_reencoded = 1L))
  f <- render(500, 400, expect_identical(plot(sub), sub))
  expect_gt(file.size(f), 1000)
  expect_s3_class(g[-1], "ferrolune_groups")
  expect_length(g[-1], 17)
  expect_s3_class(tryCatch(g[list()], error = identity), "ferrolune_subscript_error")
})

test_that("groups print a few lines at any size; summary() gives the sizes and the largest groups", {
  # 200,000 members: 20,000 groups of two, one of 9, the rest alone.
  g <- c(rep(1:20000, each = 2), rep(20001L, 9), 20001L + seq_len(2e5 - 40009))
  g <- Ferrolune:::new_groups(stats::setNames(g, sprintf("video_%06d", seq_along(g))))
  out <- capture.output(print(g))
  expect_identical(out[1:2], c(
    "<ferrolune_groups: 200,000 members in 179,992 groups, 20,001 of them with near-duplicates>",
    "Groups of 2: 20,000, of 9-16: 1; the largest, group 20001, has 9 members"))
  expect_lte(length(out), 3)
  sm <- summary(g, most = 2)
  expect_equal(sm[c("members", "groups", "with_duplicates", "members_with_duplicates", "alone")],
                   list(members = 200000L, groups = 179992L, with_duplicates = 20001L,
                        members_with_duplicates = 40009, alone = 159991L))
  expect_identical(sm$largest$group, c(20001L, 1L))
  expect_identical(sm$largest$size, c(9L, 2L))
  expect_identical(sm$largest$members[[1]], "video_040001, video_040002, video_040003, ...")
  text <- capture.output(print(sm))
  expect_lte(length(text), 12)
  expect_true(any(grepl("20,001 groups with near-duplicates (40,009 members), 159,991", text, fixed = TRUE)))
  # No group of two or more: one line.
  expect_length(capture.output(print(Ferrolune:::new_groups(1:3))), 1)

  sizes_cases <- list(
    list(sizes = c(1L, 1L), size = character(), groups = integer()),
    list(sizes = c(2L, 2L, 3L, 1L), size = c("2", "3"), groups = c(2L, 1L)),
    list(sizes = c(4L, 5L, 8L, 9L, 16L, 17L, 1000L), size = c("4", "5-8", "9-16", "17-32", "513-1024"),
         groups = c(1L, 2L, 2L, 1L, 1L))
  )
  for (k in sizes_cases) {
    t <- Ferrolune:::group_size_table(k$sizes)
    expect_identical(t$size, k$size)
    expect_identical(t$groups, k$groups)
    expect_equal(sum(t$members), sum(k$sizes[k$sizes >= 2]))
  }
})

test_that("groups plot: the sizes first; pairs plot: a limit's label stays inside the panel", {
  g <- Ferrolune:::new_groups(c(rep(1:2000, each = 2), 2000L + 1:500))
  f <- render(800, 600, expect_identical(plot(g), g))
  img <- if (requireNamespace("png", quietly = TRUE)) png::readPNG(f)
  if (!is.null(img)) {
    # The bar of the groups of two, in its colour, in the top third.
    bar <- abs(img[, , 1] - 0x88 / 255) < 0.02 & abs(img[, , 2] - 0xCC / 255) < 0.02 &
      abs(img[, , 3] - 0xEE / 255) < 0.02
    expect_gt(sum(bar[1:200, ]), 1000)
    expect_lt(sum(bar[201:600, ]), 50)  # (antialiased edges of the rings aside)
  }
  render(300, 300, expect_s3_class(tryCatch(plot(g, sizes = NA), error = identity),
                                   "ferrolune_argument_error"))

  width <- function(text) nchar(text) * 0.01  # a character a hundredth of the axis
  cases <- list(
    list(lim = 0.2, usr = c(-0.01, 0.21), text = "limit 0.2 ", adj = 1),   # at the right edge
    list(lim = 0.05, usr = c(-0.01, 0.21), text = " limit 0.05", adj = 0),
    list(lim = 0.05, usr = c(0, 0.1), text = " limit 0.05", adj = 0)       # no room either side
  )
  for (k in cases) {
    expect_identical(Ferrolune:::limit_label(k$lim, k$usr, width), k[c("text", "adj")])
  }
})

test_that("pairs print their count and the first rows of many", {
  old <- options(width = 200)  # one line per row
  on.exit(options(old))
  s <- signature_set(ferrolune_samples())
  many <- near_duplicates(s[rep(1:18, 5)], within = c(dct = 12, mw = 0.2))
  out <- capture.output(print(many))
  expect_identical(out[[1]], sprintf("<ferrolune_pairs: %s pairs within dct 12, mw 0.2>",
                                     format(nrow(many), big.mark = ",")))
  expect_length(out, 1 + 11 + 1)  # the header line, 10 rows under their names, the rest counted
  expect_match(out[[13]], sprintf("... and %d more pairs", nrow(many) - 10), fixed = TRUE)
  few <- many[1:4, ]
  expect_length(capture.output(print(few)), 1 + 5)
  expect_length(capture.output(print(many, n = Inf)), 2 + nrow(many))
  expect_identical(capture.output(print(many[0, ])), "<ferrolune_pairs: 0 pairs within dct 12, mw 0.2>")
})

test_that("rows and columns of pairs keep their limits, and their members while i and j stay", {
  s <- signature_set(ferrolune_samples())
  within <- c(dct = 12, mw = 0.2)
  p <- near_duplicates(s, within = within)
  header <- "<ferrolune_pairs: %d pairs within dct 12, mw 0.2>"
  cases <- list(list(p[c("x", "y", "j", "dct")], FALSE), list(p[, c("i", "j", "mw")], TRUE),
                list(p[p$dct < 6, c("j", "i")], TRUE), list(subset(p, dct < 6, select = x:y), FALSE),
                list(p[2:3, ], TRUE), list(head(p, 2), TRUE))
  for (case in cases) {
    q <- case[[1]]
    expect_s3_class(q, "ferrolune_pairs")
    expect_identical(attr(q, "within"), attr(p, "within"))
    expect_identical(capture.output(print(q))[[1]], sprintf(header, nrow(q)))
    expect_identical(attr(q, "members"), if (case[[2]]) attr(p, "members"))
  }
  # Groups of a column subset with i and j are the pairs' groups.
  expect_identical(structure(duplicate_groups(p[c("i", "j")]), pairs = NULL),
                   structure(duplicate_groups(p), pairs = NULL))
  # One column is a plain vector, as a data frame's is.
  expect_identical(p[, "x"], p$x)
  expect_identical(p[["dct"]], p$dct)
})
