# One rule per argument for every function that takes it, and the names the
# package's conditions and functions follow (old names kept).

test_that("every function that takes limits reads `within` by one rule", {
  s <- planted_signatures(40, seed = 51)
  takers <- list(
    near_duplicates = function(w) near_duplicates(s, within = w),
    groups = function(w) duplicate_groups(s, within = w),
    long = function(w) video_distances(s, s, format = "long", within = w),
    archive = function(w) near_duplicates(s[1:3], a, within = w)
  )
  a <- archive_of(s, 40)
  on.exit(close(a))
  # Each value: NA where every function refuses it (an argument error), or
  # the limits it stands for.
  cases <- list(
    list(c(dct = 12), c(dct = 12)),
    list(c(dct = 12L, mw = 0.2), c(dct = 12, mw = 0.2)),
    list(list(mw = 0.2, dct = 12), c(dct = 12, mw = 0.2)),
    list(list(dct = list(12)), NA),          # a list of lists
    list(list(dct = c(8, 12)), NA),          # more than one number a measure
    list(c(12), NA),                         # no names
    list(c(dct = 12, dct = 8), NA),          # a measure twice
    list(c(dct = 12, size = 3), NA),
    list(c(dct = "12"), NA),
    list(factor(c(dct = "12")), NA),
    list(numeric(), NA),
    list(list(), NA)
  )
  for (case in cases) {
    w <- case[[1]]
    for (f in names(takers)) {
      if (identical(case[[2]], NA)) {
        expect_error(takers[[f]](w), "`within` must be", class = "ferrolune_argument_error",
                     label = paste(f, deparse(w)))
      } else {
        want <- switch(f, groups = duplicate_groups(s, within = case[[2]]),
                       long = video_distances(s, s, format = "long", within = case[[2]]),
                       near_duplicates = near_duplicates(s, within = case[[2]]),
                       archive = near_duplicates(s[1:3], a, within = case[[2]]))
        expect_identical(takers[[f]](w), want, label = paste(f, deparse(w)))
      }
    }
  }
  # A limit outside its measure's range is the limit error of every one.
  for (f in names(takers)) {
    expect_error(takers[[f]](c(dct = 65)), "outside the values dct takes", class = "ferrolune_limit_error")
    expect_error(takers[[f]](list(mw = NA_real_)), class = "ferrolune_limit_error")
  }
})

test_that("arguments checked once are checked again when they change", {
  s <- planted_signatures(30, seed = 52)
  expect_s3_class(near_duplicates(s, within = c(dct = 8), threads = 2L), "ferrolune_pairs")
  # The same values but one: each refused, though the others passed before.
  expect_error(near_duplicates(s, within = c(dct = 8), threads = 0L), class = "ferrolune_argument_error")
  expect_error(near_duplicates(s, within = c(dct = 8), threads = structure(2L, class = "x")),
               class = "ferrolune_argument_error")
  expect_error(near_duplicates(s, within = c(mw = 0.2), method = "index"), "without a `dct` limit",
               class = "ferrolune_argument_error")
  expect_error(near_duplicates(s), "`within` is missing", class = "ferrolune_argument_error")
  nearest_videos(s, k = 2)
  expect_error(nearest_videos(s, k = 2, by = "size"), class = "ferrolune_argument_error")
  expect_error(nearest_videos(s, k = -1), class = "ferrolune_argument_error")
})

test_that("conditions first named without the scheme's suffix carry both names", {
  dir <- archive_dir()
  a <- open_archive(dir, create = TRUE, writable = TRUE)
  on.exit(close(a))
  e <- tryCatch(open_archive(dir, writable = TRUE), error = identity)
  expect_s3_class(e, "ferrolune_archive_locked_error")
  expect_s3_class(e, "ferrolune_archive_locked")
  expect_s3_class(e, "ferrolune_archive_error")
  s <- planted_signatures(30, seed = 53)
  e <- tryCatch(near_duplicates(s, within = c(dct = 64), max_pairs = 3), error = identity)
  expect_identical(class(e)[1:3], c("ferrolune_too_many_pairs_error", "ferrolune_too_many_pairs",
                                    "ferrolune_error"))
  w <- tryCatch(video_dist(s, "mw"), warning = identity)
  expect_s3_class(w, "ferrolune_mw_na_warning")
  expect_s3_class(w, "ferrolune_mw_na")
  # archive_open() is open_archive() under the archive functions' names.
  b <- archive_open(dir)
  expect_identical(length(b), 0L)
  close(b)
})
