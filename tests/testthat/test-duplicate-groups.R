# duplicate_groups() against the components of the brute-force pairs.

test_that("groups are the components of the near-duplicate pairs, numbered by first member", {
  for (seed in 7:8) {
    x <- planted_signatures(250, seed = seed)
    for (within in list(c(dct = 6), c(dct = 9, mw = 0.2), c(hstrada = 200), c(dct = 0))) {
      want <- brute_groups(x, within)
      for (threads in c(1, 3)) {
        expect_identical(duplicate_groups(x, within, threads = threads), want,
                         label = paste(deparse(within), threads))
      }
    }
  }
  g <- duplicate_groups(unname(planted_signatures(40, seed = 9)), c(dct = 64))
  expect_identical(unclass(g), rep(1L, 40))       # one group, no names
  expect_null(names(g))
  expect_identical(unclass(duplicate_groups(signature_set(list()), c(dct = 1))), integer())
  s <- ferrolune_samples()
  g <- duplicate_groups(s, c(dct = 12))
  expect_identical(unname(unclass(g)[c("beach", "city", "forest", "concert", "unrelated_4")]), c(1L, 2L, 3L, 4L, 8L))
})

test_that("groups from the pairs near_duplicates() found are those of the search, pairs kept", {
  x <- planted_signatures(300, seed = 12)
  for (within in list(c(dct = 8, mw = 0.3), c(hstrada = 150), c(dct = 0))) {
    pairs <- near_duplicates(x, within = within, measures = character())
    g <- duplicate_groups(pairs)
    expect_identical(structure(g, pairs = NULL), duplicate_groups(x, within),
                     label = deparse(within))
    expect_identical(attr(g, "pairs"), pairs)
    # The limits they were found with may be given again.
    expect_identical(duplicate_groups(pairs, within = within), g)
  }
  # Rows of the pairs are pairs of the same set: fewer pairs, more groups.
  few <- pairs[pairs$j - pairs$i == 1, ]
  g <- duplicate_groups(few)
  expect_length(g, 300)
  expect_identical(names(g), names(x))
  expect_gt(max(g), max(duplicate_groups(pairs)))
  # No pair at all: every member is its own group, no names without names.
  none <- near_duplicates(unname(x[1:5]), within = c(dct = 0, mw = 0))
  expect_identical(unclass(structure(duplicate_groups(none), pairs = NULL)), 1:5)

  s <- signature_set(ferrolune_samples())
  refused <- list(
    list(video_distances(s, s, format = "long"), "x"),                   # no set's members
    list(near_duplicates(s[1:3], s, within = c(dct = 12)), "x"),          # pairs of two sets
    list(near_duplicates(s, within = c(dct = 12)), "within", c(dct = 20)))  # other limits
  for (r in refused) {
    e <- tryCatch(duplicate_groups(r[[1]], within = if (length(r) > 2) r[[3]]), error = identity)
    if (length(r) == 2) e <- tryCatch(duplicate_groups(r[[1]]), error = identity)
    expect_s3_class(e, c("ferrolune_argument_error", "ferrolune_error"))
    expect_identical(e$argument, r[[2]])
  }
})

# A set of n random members (their parts made at once, not member by member).
random_parts_set <- function(n, seed) {
  set.seed(seed)
  bytes <- function(w) as.raw(sample.int(256, w * n, TRUE) - 1L)
  Ferrolune:::set_from_parts(bytes(8), list(mw = bytes(8), rd = bytes(16), hstrada = bytes(16)),
                             list(mw = 8L, rd = 16L, hstrada = 16L), sprintf("m%06d", seq_len(n)))
}

test_that("the groups' one call reports how far its join has come, its groups unchanged", {
  # The whole-set join by blocks of the dct value, and a scan of every pair:
  # each some hundreds of milliseconds of work on one thread (the bar is
  # moved at most every 0.1 s, from the polls 20 ms apart).
  cases <- list(list(n = 200000, within = c(dct = 12, mw = 0.2, rd = 0.2)),
                list(n = 12000, within = c(mw = 0.2)))
  for (case in cases) {
    s <- random_parts_set(case$n, seed = 5)
    d <- Ferrolune:::tile_operand(Ferrolune:::search_operand(s, "x"), FALSE)
    limits <- Ferrolune:::check_within(case$within)
    plain <- .Call(Ferrolune:::FerroluneDuplicateLabels, d, NULL, limits, 1L, 0L, NULL)
    shares <- numeric()
    got <- .Call(Ferrolune:::FerroluneDuplicateLabels, d, NULL, limits, 1L, 0L,
                 function(done) shares <<- c(shares, done))
    label <- deparse(case$within)
    expect_identical(got, plain, label = label)
    expect_gt(length(shares), 0)
    expect_true(all(shares >= 0 & shares <= 1), label = label)
    expect_false(is.unsorted(shares), label = label)
  }
  # The scan's members as an archive of segments: the same labels,
  # reported as it goes.
  a <- archive_of(s, c(4000, 8000))
  on.exit(close(a))
  ad <- Ferrolune:::tile_operand(Ferrolune:::search_operand(a, "x"), FALSE)
  shares <- numeric()
  got <- .Call(Ferrolune:::FerroluneArchiveLabels, ad, NULL, limits, 1L, 0L,
               function(done) shares <<- c(shares, done))
  expect_identical(got, plain)
  expect_gt(length(shares), 0)
  # A failure where the bar is moved stops the search as an error does, and
  # the next search runs.
  expect_error(.Call(Ferrolune:::FerroluneDuplicateLabels, d, NULL, limits, 2L, 0L,
                     function(done) stop("the bar failed")), "the bar failed")
  expect_identical(.Call(Ferrolune:::FerroluneDuplicateLabels, d, NULL, limits, 2L, 0L, NULL), plain)
})

test_that("groups under a progress bar are one call over every member, not tiles of rows", {
  skip_if_not_installed("cli")
  x <- planted_signatures(200, seed = 21)
  within <- c(dct = 9, mw = 0.2)
  calls <- calls_under_progress("duplicate_labels_tile", duplicate_groups(x, within),
                                brute_groups(x, within))
  expect_identical(calls, list(list(tile = NULL, progress = TRUE)))
})

# A child groups 100,000 members by mw alone (a scan of 5e9 pairs, minutes
# on any machine) under its progress bar, as one call; it gets SIGINT once
# it has done a second of it and must report the interrupt, then group a
# small set correctly. The wait only bounds a failure.
test_that("groups in one call under their progress bar stop on an interrupt", {
  skip_on_cran()
  skip_if(.Platform$OS.type != "unix", "sends SIGINT")
  skip_if_not(has_proc_stat(), "no /proc to read a process's CPU time from")
  skip_if_not_installed("cli")
  got <- interrupted_children(c(
    "options(ferrolune.progress = TRUE, cli.progress_show_after = 0)",
    "set.seed(3)",
    "n <- 1e5",
    "bytes <- function(w) as.raw(sample.int(256, w * n, TRUE) - 1L)",
    "s <- Ferrolune:::set_from_parts(bytes(8), list(mw = bytes(8), rd = bytes(16),",
    "  hstrada = bytes(16)), list(mw = 8L, rd = 16L, hstrada = 16L))",
    "writeLines(as.character(Sys.getpid()), args[[1]])",
    "r <- tryCatch(duplicate_groups(s, within = c(mw = 0.2), threads = 1),",
    "              interrupt = function(i) 'interrupted')",
    "small <- signature_set(ferrolune_samples())",
    "g <- duplicate_groups(small, c(dct = 12))",
    "again <- identical(unname(unclass(g)[c('beach', 'city')]), c(1L, 2L))",
    "cat(sprintf('verdict %s %s\\n', if (identical(r, 'interrupted')) 'interrupted' else 'finished', again))"),
    work = 1)
  expect_identical(got[[1]]$words, c("interrupted", "TRUE"), label = got[[1]]$output)
})
