# video_distances(), video_dist() and cluster_video_distances(): sets and
# lists against video_distance() on every pair.

# Signatures of every awkward shape: typical, short and unequal lengths
# (empty ones included), constant digests, out-of-byte integers and NA,
# coerced types, and dct texts that read as 0.
random_members <- function(n) {
  lapply(seq_len(n), function(i) {
    shape <- sample(5, 1)
    s <- switch(shape,
      random_signature(),
      random_signature(sample(0:6, 1), sample(0:9, 1), sample(0:9, 1)),
      { k <- sample(1:8, 1); random_signature(k, k, k, range = 2L) },
      { s <- random_signature(); s$mw <- s$mw + 256L; s$rd[2] <- NA; s$hstrada <- -s$hstrada; s },
      { s <- random_signature(8, 8, 8); s$mw <- as.double(s$mw); s$rd <- as.raw(s$rd)
        s$dct <- sample(list(NA_character_, "", "zz", "0x"), 1)[[1]]; s })
    s
  })
}

# Every pair through video_distance(), as one matrix per measure.
pairwise <- function(x, y) {
  m <- vapply(y, function(b) vapply(x, function(a) video_distance(a, b)[1:4], double(4)),
              matrix(0, 4, length(x)))
  out <- lapply(1:4, function(k) matrix(m[k, , ], length(x), length(y)))
  names(out) <- c("dct", "mw", "rd", "hstrada")
  out
}

bits_identical <- function(a, b) identical(a, b, num.eq = FALSE)

test_that("every value is the one video_distance() gives, whatever the thread count", {
  set.seed(5)
  x <- random_members(40)
  y <- random_members(300)  # 12000 pairs: several pieces of work
  want <- pairwise(x, y)
  sx <- signature_set(x)
  sy <- signature_set(y)
  for (threads in c(1, 2, 7)) {
    got <- video_distances(sx, sy, threads = threads)
    for (m in names(want)) {
      expect_true(bits_identical(unname(got[[m]]), want[[m]]),
                  label = sprintf("%s, %d threads", m, threads))
    }
  }
  # Lists of signatures are read on the way; a measure alone is the same.
  expect_identical(video_distances(x, y, "rd")$rd, video_distances(sx, sy)$rd)
  expect_true(bits_identical(video_distances(sx, sy, c("mw", "dct"), threads = 3)$mw, want$mw))
})

test_that("all pairs of one set are dist objects, earlier member first", {
  set.seed(6)
  x <- random_members(160)  # 12720 pairs
  names(x) <- sprintf("clip%03d", seq_along(x))
  want <- pairwise(x, x)
  for (threads in c(1, 4)) {
    # mw hashes that cannot be compared are NA there, with one warning.
    unmatched <- sum(t(want$mw)[lower.tri(want$mw)] < 0)
    expect_warning(d <- video_dist(signature_set(x), threads = threads),
                   sprintf("^%s pairs of mw hashes could not be compared", format(unmatched, big.mark = ",")),
                   class = "ferrolune_mw_na")
    expect_identical(names(d), c("dct", "mw", "rd", "hstrada"))
    for (m in names(d)) {
      expect_s3_class(d[[m]], "dist")
      expect_identical(attr(d[[m]], "Labels"), names(x))
      lower <- want[[m]][lower.tri(want[[m]])]         # pairs (j, i), j > i
      upper <- t(want[[m]])[lower.tri(want[[m]])]      # the same pairs, (i, j)
      if (m == "mw") lower[lower < 0] <- upper[upper < 0] <- NA
      expect_true(bits_identical(as.vector(d[[m]]), upper), label = m)
      if (m != "rd") expect_identical(as.vector(d[[m]]), lower, label = m)
    }
  }
  h <- hclust(video_dist(signature_set(ferrolune_samples()), "dct")$dct, "single")
  groups <- cutree(h, h = 12)
  expect_identical(unname(groups[c("beach", "beach_reencoded", "beach_cropped", "beach_trimmed")]),
                   rep(groups[["beach"]], 4))
  expect_false(groups[["beach"]] == groups[["city"]])
})

test_that("shapes: empty sets, one signature, names and the long form", {
  s <- signature_set(ferrolune_samples())
  none <- signature_set(list())
  expect_length(none, 0)
  expect_identical(dim(video_distances(none, s)$dct), c(0L, 18L))
  expect_identical(dim(video_distances(s, none, "mw")$mw), c(18L, 0L))
  expect_length(video_dist(none)$rd, 0)
  expect_length(video_dist(s[1])$rd, 0)

  one <- video_distances(ferrolune_samples()$beach, s)
  expect_identical(dim(one$rd), c(1L, 18L))
  expect_identical(dimnames(one$rd), list(NULL, names(s)))
  expect_identical(unname(one$hstrada[1, "beach_reencoded"]),
                   video_distance(ferrolune_samples()$beach, ferrolune_samples()$beach_reencoded)[4])

  long <- video_distances(s[1:3], s, c("dct", "rd"), format = "long")
  wide <- video_distances(s[1:3], s, c("dct", "rd"))
  expect_identical(names(long), c("i", "j", "x", "y", "dct", "rd"))
  expect_identical(long$rd, as.vector(wide$rd))
  expect_identical(list(long$i, long$j), list(as.vector(row(wide$rd)), as.vector(col(wide$rd))))
  for (empty in list(video_distances(s, none, "dct", format = "long"),
                     video_distances(none, s, "dct", format = "long"))) {
    expect_identical(list(nrow(empty), empty$i, empty$j), list(0L, integer(), integer()))
  }
  expect_identical(long$y[long$i == 2 & long$dct <= 12], c("beach", "beach_reencoded",
                                                          "beach_cropped", "beach_trimmed"))

  near <- video_distances(s[1:3], s, c("dct", "mw", "rd"), format = "long",
                          within = c(dct = 12, mw = 0.1))
  full <- video_distances(s[1:3], s, c("dct", "mw", "rd"), format = "long")
  keep <- full$dct <= 12 & full$mw >= 0 & full$mw <= 0.1
  expect_identical(near, `rownames<-`(full[keep, ], NULL))
  expect_identical(nrow(video_distances(sig(mw = 1:3), sig(mw = 1:4), "mw", format = "long",
                                        within = c(mw = 1))), 0L)  # -1 is never within
  expect_error(video_distances(s, s, "dct", within = c(dct = 1)), "`within` must be NULL unless format = \"long\"", fixed = TRUE)
  expect_error(video_distances(s, s, "dct", format = "long", within = c(rd = 1)), "selected measures", class = "ferrolune_argument_error")

  expect_error(video_distances(s, s, "hash"), "`measures` must be distinct measures")
  expect_error(video_distances(s, s, threads = 0), "`threads` must be")
  expect_error(video_distances(s), "`y` is missing", class = "ferrolune_argument_error")
})

test_that("a malformed member fails with video_distance()'s text and its position and name", {
  good <- sig()
  cases <- list(
    list(dct = "ff", mw = 1:3, rd = 1:3),                      # no hstrada
    sig(mw = "a"),
    sig(dct = 1),
    sig(dct = c("a", "b")),
    structure(1, class = "ferrolune_bad_as_list"),
    list(sig())[[1]][c("mw", "rd", "hstrada")]                 # no dct
  )
  registerS3method("as.list", "ferrolune_bad_as_list", function(x, ...) stop("no"))
  for (k in seq_along(cases)) {
    single <- tryCatch(video_distance(cases[[k]], good), error = identity)
    members <- list(first = good, second = good, odd = cases[[k]], last = good)
    # A member lacking descriptors is told which, after video_distance()'s text.
    lacks <- if (is.list(cases[[k]])) setdiff(c("dct", "mw", "rd", "hstrada"), names(cases[[k]]))
    detail <- if (length(lacks)) {
      sprintf(": it has no `%s` (a signature has dct, mw, rd and hstrada)", lacks)
    } else {
      ""
    }
    e <- tryCatch(signature_set(members), error = identity)
    expect_s3_class(e, "ferrolune_member_error")
    expect_identical(class(e)[-(1:2)], class(single), label = k)
    expect_identical(class(e)[2], "ferrolune_error")
    expect_identical(conditionMessage(e),
                     paste0("member 3 (\"odd\"): ", conditionMessage(single), detail), label = k)
    expect_identical(e$reason, conditionMessage(single))
    expect_identical(e[c("member", "name")], list(member = 3L, name = "odd"))
    # Without names the position alone; comparison functions fail the same.
    expect_identical(error_text(signature_set(unname(members))),
                     paste0("member 3: ", conditionMessage(single), detail))
    expect_identical(error_text(video_distances(good, unname(members))),
                     paste0("member 3: ", conditionMessage(single), detail))
    # A malformed single signature is read as one.
    if (!is.null(names(cases[[k]])) && "dct" %in% names(cases[[k]])) {
      expect_identical(error_text(video_distances(good, cases[[k]])),
                       paste0("member 1: ", conditionMessage(single), detail))
    }
  }
  # R errors inside the reading (a warning made an error) end it cleanly.
  old <- options(warn = 2)
  expect_match(error_text(signature_set(list(good, sig(mw = c(1e10, 1))))),
               "NAs introduced by coercion")
  options(old)
  expect_identical(video_distances(good, list(good))$dct, matrix(0, 1, 1))
  # The first malformed member is the one reported.
  expect_identical(error_text(signature_set(list(good, sig(mw = NULL), sig(dct = 1)))),
                   "member 2: not compatible with requested type")
  expect_error(signature_set("not a list"), "must be a list of video signatures")
})

test_that("the cluster recipe gives the single-process result on two local workers", {
  skip_on_cran()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  set.seed(7)
  x <- signature_set(random_members(3))
  y <- signature_set(setNames(random_members(51), sprintf("v%02d", 1:51)))
  expect_identical(cluster_video_distances(cl, x, y), video_distances(x, y))
  expect_identical(cluster_video_distances(cl, x, y[1], "rd", threads = 2),
                   video_distances(x, y[1], "rd"))
  expect_identical(cluster_video_distances(cl, x, y[0], "dct"), video_distances(x, y[0], "dct"))
  expect_identical(cluster_video_distances(cl, x, y, c("dct", "mw"), format = "long",
                                           within = c(dct = 30)),
                   video_distances(x, y, c("dct", "mw"), format = "long", within = c(dct = 30)))
})

test_that("an interrupt stops a long comparison between pieces of work, and R goes on", {
  skip_on_cran()
  skip_if(.Platform$OS.type != "unix", "sends SIGINT")
  skip_if_not(has_proc_stat(), "no /proc to read a process's CPU time from")
  # A child R session starts a comparison that would run for minutes (4.5
  # million pairs of 200-byte digests), is interrupted after a second and a
  # half of work, and then compares again. It reports the CPU time it had
  # used when its handler ran: the work done after the signal.
  threads <- c(1, 2)
  got <- interrupted_children(c(
    "set.seed(1)",
    "s <- signature_set(replicate(3000, list(dct = 'ff', mw = 1:72, rd = sample(256, 200, TRUE),",
    "                                        hstrada = 1:128), simplify = FALSE))",
    "writeLines(as.character(Sys.getpid()), args[[1]])",
    "r <- tryCatch(video_dist(s, 'rd', threads = as.integer(args[[4]])),",
    "              interrupt = function(i) cpu_seconds(Sys.getpid()))",
    "after <- identical(video_distances(s[1], s[2])$rd[1], video_distance(s[[1]], s[[2]])[3])",
    "cat('verdict', if (is.numeric(r) && length(r) == 1) r else 'finished', after, '\\n')"),
    runs = as.list(threads), work = 1.5)
  for (k in seq_along(threads)) {
    v <- c(got[[k]]$words, "", "")
    label <- sprintf("%d threads: %s", threads[k], got[[k]]$output)
    expect_identical(v[[2]], "TRUE", label = label)
    # Stopped after at most a second of work per thread, of minutes.
    expect_lt(suppressWarnings(as.numeric(v[[1]])) - got[[k]]$sent, threads[k], label = label)
  }
})
