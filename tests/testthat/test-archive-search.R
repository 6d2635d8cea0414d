# Every search with an archive on one side gives, to the bit, what it gives
# for the same members in a set: positions and names as in the archive,
# removed members never returned, whatever the method and thread count.

test_that("near_duplicates() over an archive equals the set, self-join and queries", {
  s <- planted_signatures(260, seed = 31)
  q <- c(planted_signatures(12, seed = 32, named = FALSE), s[c(3, 77, 200)])
  for (removed in list(integer(), c(1, 5, 77, 150, 255))) {
    a <- archive_of(s, c(170, 60, 22, 8), removed)
    expect_length(summary(a)$segments, 4)
    live <- setdiff(seq_along(s), removed)
    set <- s[live]
    for (within in list(c(dct = 8), c(dct = 12, mw = 0.25), c(mw = 0.2), c(dct = 40, rd = 0.3, hstrada = 900))) {
      for (method in c("auto", "index", "scan")) {
        if (method == "index" && is.na(within["dct"])) next
        for (threads in c(1L, 3L)) {
          want <- as_archive_positions(near_duplicates(set, within = within, method = "scan"), live)
          got <- near_duplicates(a, within = within, method = method, threads = threads)
          # The self-join's pairs know where the archive's members are.
          expect_identical(attr(got, "members"),
                           list(length = as.double(length(s)), path = a$path,
                                generation = summary(a)$generation))
          attr(got, "members") <- NULL
          expect_identical(unclass(got), unclass(want), label = paste(names(within), method, threads))
          want <- as_archive_positions(near_duplicates(q, set, within = within), live, "j")
          got <- near_duplicates(q, a, within = within, method = method, threads = threads)
          expect_identical(unclass(got), unclass(want))
        }
        # The archive as the first side, queries as the second.
        want <- as_archive_positions(near_duplicates(set, q, within = within), live, "i")
        expect_identical(unclass(near_duplicates(a, q, within = within, method = method)), unclass(want))
      }
    }
    close(a)
  }
})

test_that("nearest_videos(), duplicate_groups() and video_distances() over an archive equal the set", {
  s <- planted_signatures(200, seed = 33)
  q <- c(planted_signatures(6, seed = 34), s[c(10, 150)])
  removed <- c(2, 10, 99)
  a <- archive_of(s, c(130, 50, 20), removed)
  expect_length(summary(a)$segments, 3)
  live <- setdiff(seq_along(s), removed)
  set <- s[live]
  for (by in search_measures) {
    for (k in c(1, 5, 500)) {
      for (method in c("auto", "index", "scan")) {
        if (method == "index" && by != "dct") next
        want <- as_archive_positions(nearest_videos(q, set, k = k, by = by), live, "j")
        expect_identical(nearest_videos(q, a, k = k, by = by, method = method, threads = 2L), want)
        want <- as_archive_positions(nearest_videos(set, k = k, by = by), live)
        expect_identical(nearest_videos(a, k = k, by = by, method = method), want)
      }
    }
  }
  for (within in list(c(dct = 10), c(dct = 14, mw = 0.3))) {
    expect_identical(duplicate_groups(a, within = within, threads = 2L), duplicate_groups(set, within = within))
  }
  # Distances: the archive's positions; removed members' columns are NA.
  m <- video_distances(q, a, measures = c("dct", "rd"))
  want <- video_distances(q, set, measures = c("dct", "rd"))
  expect_identical(dim(m$rd), c(length(q), length(s)))
  expect_identical(m$rd[, live], want$rd)
  expect_true(all(is.na(m$dct[, removed])))
  long <- video_distances(q, a, format = "long", within = c(dct = 10))
  expect_identical(unclass(long), unclass(as_archive_positions(video_distances(q, set, format = "long",
                                                                                 within = c(dct = 10)), live, "j")))
  close(a)
})

test_that("an archive of unnamed members gives NA names, as a set does", {
  s <- planted_signatures(40, seed = 35, named = FALSE)
  a <- archive_of(s, c(30, 10))
  expect_null(names(a))
  expect_identical(near_duplicates(s[1:5], a, within = c(dct = 12)), near_duplicates(s[1:5], s, within = c(dct = 12)))
  close(a)
})

# The members of s with their dct values replaced by codes that fall as
# real hashes do: most of 32 bits set, 60% near a few centres, a third of
# them copies of four codes.
recoded <- function(s, kind, seed) {
  set.seed(seed)
  n <- length(s)
  bits <- matrix(stats::runif(n * 64) < 0.5, n, 64)
  if (kind == "biased") bits[, seq(1, 64, 2)] <- stats::runif(n * 32) < 0.97
  if (kind == "clustered") {
    centres <- matrix(stats::runif(5 * 64) < 0.5, 5, 64)
    near <- sample(n, 0.6 * n)
    bits[near, ] <- centres[sample(5, length(near), replace = TRUE), ]
    for (r in near) {
      f <- sample(64, sample(0:3, 1))
      bits[r, f] <- !bits[r, f]
    }
  }
  if (kind == "copies") {
    at <- sample(n, n %/% 3)
    bits[at, ] <- bits[rep(at[1:4], length.out = length(at)), ]
  }
  hex <- apply(bits, 1, function(b) paste0("0x", paste(rev(as.character(packBits(b, "raw"))), collapse = "")))
  signature_set(stats::setNames(lapply(seq_len(n), function(i) utils::modifyList(s[[i]], list(dct = hex[[i]]))),
                                names(s)))
}

test_that("an archive equals the set on codes that are not uniform bits", {
  for (kind in c("biased", "clustered", "copies")) {
    s <- recoded(planted_signatures(240, seed = 35), kind, seed = 36)
    q <- c(recoded(planted_signatures(10, seed = 37, named = FALSE), kind, seed = 38), s[c(4, 120)])
    removed <- c(3, 50, 121)
    a <- archive_of(s, c(150, 60, 30), removed)
    live <- setdiff(seq_along(s), removed)
    set <- s[live]
    for (method in c("auto", "index", "scan")) {
      for (threads in c(1L, 3L)) {
        for (within in list(c(dct = 6), c(dct = 12, mw = 0.3))) {
          want <- as_archive_positions(near_duplicates(set, within = within), live)
          got <- near_duplicates(a, within = within, method = method, threads = threads)
          attr(got, "members") <- NULL  # the archive's, for duplicate_groups()
          expect_identical(unclass(got), unclass(want), label = paste(kind, method, threads, names(within)))
          want <- as_archive_positions(near_duplicates(q, set, within = within), live, "j")
          expect_identical(unclass(near_duplicates(q, a, within = within, method = method, threads = threads)),
                           unclass(want))
        }
        want <- as_archive_positions(nearest_videos(q, set, k = 7), live, "j")
        expect_identical(nearest_videos(q, a, k = 7, method = method, threads = threads), want)
        expect_identical(duplicate_groups(a, within = c(dct = 8), threads = threads),
                         duplicate_groups(set, within = c(dct = 8)))
      }
    }
    close(a)
  }
})

test_that("an archive cut into tiles gives the one-call result, max_pairs included", {
  s <- planted_signatures(240, seed = 36)
  q <- c(planted_signatures(20, seed = 37), s[c(4, 120)])
  removed <- c(3, 4, 100, 239)
  a <- archive_of(s, c(150, 60, 30), removed)
  on.exit(close(a))
  w <- c(dct = 10, mw = 0.3)
  one <- list(near_duplicates(a, within = w), near_duplicates(q, a, within = w),
              near_duplicates(a, q, within = w), nearest_videos(a, k = 3),
              nearest_videos(q, a, k = 4, by = "mw"), duplicate_groups(a, within = w))
  old <- options(ferrolune.search_tiles = NULL)
  on.exit(options(old), add = TRUE)
  for (tiles in c(2, 7)) {
    options(ferrolune.search_tiles = tiles)
    # Tiles of rows of x: of an archive (the last cut falls in another
    # segment than the first) and of a set.
    expect_identical(list(near_duplicates(a, within = w), near_duplicates(q, a, within = w),
                          near_duplicates(a, q, within = w), nearest_videos(a, k = 3),
                          nearest_videos(q, a, k = 4, by = "mw"), duplicate_groups(a, within = w)),
                     one)
    n <- nrow(one[[1]])
    expect_identical(nrow(near_duplicates(a, within = w, max_pairs = n)), n)
    expect_error(near_duplicates(a, within = w, max_pairs = n - 1), class = "ferrolune_too_many_pairs")
  }
})

test_that("groups from an archive's pairs are the archive's groups, removed members left out", {
  s <- planted_signatures(200, seed = 38)
  removed <- c(1, 2, 50, 51, 52, 199)
  a <- archive_of(s, c(120, 80), removed)
  on.exit(close(a))
  for (w in list(c(dct = 12), c(dct = 14, mw = 0.3))) {
    pairs <- near_duplicates(a, within = w)
    g <- duplicate_groups(pairs)
    want <- duplicate_groups(a, within = w)
    expect_identical(unclass(g)[seq_along(g)], unclass(want)[seq_along(want)])
    expect_identical(names(g), names(s)[-removed])
    # The kept pairs number members as the groups do.
    kept <- attr(g, "pairs")
    expect_identical(names(g)[kept$i], kept$x)
    expect_identical(names(g)[kept$j], kept$y)
    expect_true(all(g[kept$i] == g[kept$j]))
  }
  expect_error(duplicate_groups(pairs, within = c(dct = 3)), class = "ferrolune_argument_error")
})

test_that("video_distances() reads an archive in place on either side", {
  s <- planted_signatures(90, seed = 39)
  q <- planted_signatures(7, seed = 40)
  removed <- c(5, 60)
  a <- archive_of(s, c(50, 25, 15), removed)
  on.exit(close(a))
  live <- setdiff(seq_along(s), removed)
  for (threads in c(1L, 3L)) {
    m <- video_distances(a, q, threads = threads)
    want <- video_distances(s, q)
    for (k in names(want)) {
      expect_identical(m[[k]][live, ], want[[k]][live, ])
      expect_true(all(is.na(m[[k]][removed, ])))
    }
    expect_identical(dimnames(m$dct), list(names(a), names(q)))
  }
  # The long form: removed members in no pair, positions the archive's.
  long <- video_distances(q, a, measures = c("mw", "dct"), format = "long")
  expect_identical(nrow(long), length(q) * length(live))
  expect_false(any(long$j %in% removed))
  want <- video_distances(q, s, measures = c("mw", "dct"), format = "long")
  expect_identical(as.list(long), as.list(want[!want$j %in% removed, ]))
  # Two archives.
  expect_identical(video_distances(a, a, "hstrada")$hstrada[live, live],
                   video_distances(s, s, "hstrada")$hstrada[live, live])
})

test_that("a worker reads the commit the session holds, or fails saying it is gone", {
  s <- planted_signatures(30, seed = 41)
  a <- archive_of(s, c(20, 10))
  on.exit(close(a))
  q <- planted_signatures(4, seed = 42)
  reader <- open_archive(a$path)
  # What a tile on a worker gets: the reference without its pointer.
  travelled <- function(x) {
    ref <- Ferrolune:::tile_operand(Ferrolune:::search_operand(x, "y"), remote = TRUE)
    unserialize(serialize(ref, NULL))
  }
  fresh_worker <- function() assign("key", NULL, envir = Ferrolune:::worker_archives)
  tile <- function(ref) {
    Ferrolune:::near_duplicates_tile(NULL, unclass(q), ref, c(dct = 64, mw = NA, rd = NA, hstrada = NA),
                                     0L, 1L, 0L, 1e6)
  }
  ref <- travelled(reader)
  before <- tile(ref)
  expect_identical(before[c("i", "j", "x", "y")],
                   as.list(near_duplicates(q, a, within = c(dct = 64), measures = "dct"))[c("i", "j", "x", "y")])
  archive_add(a, planted_signatures(5, seed = 43, named = FALSE))
  # The reader's commit, held by it, is what a worker reads, old or new.
  expect_identical(tile(ref), before)
  fresh_worker()
  expect_identical(tile(ref), before)
  expect_identical(length(tile(travelled(a))$j), length(q) * 35L)
  # Once no one holds it and the writer has moved on, it is gone.
  close(reader)
  fresh_worker()
  for (k in 1:2) archive_add(a, planted_signatures(5, seed = 43 + k, named = FALSE))
  expect_error(tile(ref), "is gone", class = "ferrolune_archive_gone_error")
})

test_that("an archive's searches are estimated as its members in a set would be", {
  # Few members, and more than a sample would hold (a self-join's cost is
  # not its pairs': a sample scaled to them overestimated it threefold).
  for (k in list(list(n = 400, at = c(300, 100), dct = 10), list(n = 6000, at = c(4000, 2000), dct = 6))) {
    s <- planted_signatures(k$n, seed = 46)
    a <- archive_of(s, k$at, removed = 17)
    xo <- Ferrolune:::search_operand(a, "x")
    so <- Ferrolune:::search_operand(a[], "x")
    limits <- Ferrolune:::check_within(c(dct = k$dct, rd = 0.2))
    est <- function(op, y = NULL) Ferrolune:::search_seconds(op, y, limits, NULL, NULL, 0L, 1L)
    for (pair in list(list(xo, NULL, so, NULL), list(so, xo, so, so))) {
      ratio <- est(pair[[1]], pair[[2]]) / est(pair[[3]], pair[[4]])
      expect_true(ratio > 1 / 1.5 && ratio < 1.5, info = sprintf("%d members: %g", k$n, ratio))
    }
    close(a)
  }
})
