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
