# The plots, rendered to PNG files: the files must be images of the size
# asked for with something drawn on them.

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
