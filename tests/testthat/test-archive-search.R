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
          expect_identical(unclass(near_duplicates(a, within = within, method = method, threads = threads)),
                           unclass(want), label = paste(kind, method, threads, names(within)))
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
