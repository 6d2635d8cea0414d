# An archive of format version 1, written by the first build that wrote
# archives (data-raw/archive-v1.R), opens, verifies and searches in every
# build as the members it was written from (fixtures/archive-v1.tsv) do,
# on little- and big-endian machines alike.

# A copy of the checked-in archive in a directory of its own (the caller
# removes dirname() of it).
v1_copy <- function() {
  dir <- file.path(tempfile("v1copy"), "a")
  dir.create(dirname(dir))
  file.copy(test_path("fixtures", "archive-v1"), dirname(dir), recursive = TRUE)
  file.rename(file.path(dirname(dir), "archive-v1"), dir)
  dir
}

test_that("an archive of format version 1 reads, verifies and searches as its members", {
  s <- read_signatures(test_path("fixtures", "archive-v1.tsv"))
  removed <- c(5, 50, 95)
  live <- setdiff(seq_along(s), removed)
  # Opened from a copy: a reader leaves its lease in the archive's directory,
  # and the checked-in one is not this test's to write to.
  dir <- v1_copy()
  on.exit(unlink(dirname(dir), recursive = TRUE), add = TRUE)
  a <- open_archive(dir)
  on.exit(close(a), add = TRUE, after = FALSE)
  expect_equal(length(a), 120)
  expect_equal(summary(a)$live, 117)
  expect_equal(summary(a)$segments, c(90, 30))
  expect_true(archive_verify(a))
  expect_identical(a[], s[live])
  expect_identical(a[["caf\u00e9 \u00e0 l'ombre"]], s[[7]])
  for (within in list(c(dct = 3), c(dct = 10, mw = 0.3), c(rd = 0.5))) {
    want <- as_archive_positions(near_duplicates(s[live], within = within, method = "scan"), live)
    got <- near_duplicates(a, within = within)
    expect_gt(nrow(got), 0)
    attr(got, "members") <- NULL  # the archive's, for duplicate_groups()
    expect_identical(unclass(got), unclass(want))
  }
  expect_identical(unclass(nearest_videos(s[c(2, 50, 99)], a, k = 3)),
                   unclass(as_archive_positions(nearest_videos(s[c(2, 50, 99)], s[live], k = 3),
                                                live, "j")))
})

test_that("a copy of a version 1 archive takes adds: its names files are made when first needed", {
  s <- read_signatures(test_path("fixtures", "archive-v1.tsv"))
  dir <- v1_copy()
  on.exit(unlink(dirname(dir), recursive = TRUE), add = TRUE)
  expect_length(list.files(dir, "^nam-"), 0)
  a <- open_archive(dir, writable = TRUE)
  on.exit(close(a), add = TRUE)
  # Member 7 is live, member 50 removed: only the first is present.
  err <- expect_error(archive_add(a, s[c(50, 7)]), class = "ferrolune_archive_present")
  expect_match(conditionMessage(err), "(position 7)", fixed = TRUE)
  expect_length(list.files(dir, "^nam-"), 2)
  expect_equal(archive_add(a, s[50]), 121L)
  expect_true(archive_verify(a))
  expect_identical(a[[names(s)[50]]], s[[50]])
})
