# The defaults a daily job runs with: threads, progress, printed pairs.

# `code` run with the option ferrolune.threads and the environment variables
# `env` (NA: unset) as given, everything restored after.
with_threads_settings <- function(option, env, code) {
  old_option <- options(ferrolune.threads = option)
  old_env <- Sys.getenv(names(env), unset = NA, names = TRUE)
  on.exit({
    options(old_option)
    for (v in names(old_env)) {
      if (is.na(old_env[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old_env[v]))
    }
  })
  for (v in names(env)) {
    if (is.na(env[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(env[v]))
  }
  force(code)
}

test_that("ferrolune_threads(): the option, then the variable, then R CMD check's limit, then every core", {
  # The cores with no check's limit (R CMD check sets one for its tests).
  cores <- with_threads_settings(NULL, c(`_R_CHECK_LIMIT_CORES_` = NA), min(Ferrolune:::local_cores(), 1024L))
  cases <- list(
    list(option = NULL, env = NA, check = NA, want = cores),
    list(option = 3, env = "5", check = NA, want = min(3L, cores)),
    list(option = 1e6, env = NA, check = NA, want = cores),
    list(option = NULL, env = "2", check = "TRUE", want = min(2L, cores)),
    list(option = NULL, env = "100000", check = NA, want = cores),
    list(option = NULL, env = NA, check = "TRUE", want = min(2L, cores)),
    list(option = NULL, env = NA, check = "false", want = cores)
  )
  for (k in cases) {
    with_threads_settings(k$option, c(FERROLUNE_THREADS = k$env, `_R_CHECK_LIMIT_CORES_` = k$check), {
      expect_identical(ferrolune_threads(), as.integer(k$want), info = deparse(k))
    })
  }
  bad <- list(list(option = "4", env = NA, arg = "options(ferrolune.threads)"),
              list(option = 0, env = NA, arg = "options(ferrolune.threads)"),
              list(option = NULL, env = "many", arg = "FERROLUNE_THREADS"),
              list(option = NULL, env = "2.5", arg = "FERROLUNE_THREADS"))
  for (k in bad) {
    with_threads_settings(k$option, c(FERROLUNE_THREADS = k$env, `_R_CHECK_LIMIT_CORES_` = NA), {
      e <- tryCatch(ferrolune_threads(), error = identity)
      expect_s3_class(e, "ferrolune_argument_error")
      expect_identical(e$argument, k$arg)
    })
  }
})

test_that("every threaded function takes its default threads from ferrolune_threads()", {
  s <- signature_set(ferrolune_samples())
  a <- open_archive(archive_dir(), create = TRUE, writable = TRUE)
  on.exit(close(a))
  archive_add(a, s)
  old <- options(ferrolune.threads = "bad")
  on.exit(options(old), add = TRUE)
  calls <- list(
    function() near_duplicates(s, within = c(dct = 8)),
    function() near_duplicates(s, a, within = c(dct = 8)),
    function() nearest_videos(s, k = 1),
    function() nearest_videos(s, a, k = 1),
    function() duplicate_groups(s, within = c(dct = 8)),
    function() duplicate_groups(a, within = c(dct = 8)),
    function() video_distances(s, s),
    function() video_dist(s)
  )
  for (f in calls) {
    e <- tryCatch(f(), error = identity)
    expect_s3_class(e, "ferrolune_argument_error")
    expect_identical(e$argument, "options(ferrolune.threads)", info = deparse(body(f)))
  }
  options(ferrolune.threads = 2)
  expect_identical(near_duplicates(s, within = c(dct = 8)), near_duplicates(s, within = c(dct = 8), threads = 1))
})

test_that("long searches show progress outside interactive sessions too, unless turned off", {
  skip_if_not_installed("cli")
  expect_false(interactive())
  old <- options(ferrolune.progress = NULL)
  on.exit(options(old))
  expect_true(Ferrolune:::want_progress(10))
  expect_false(Ferrolune:::want_progress(1))
  expect_gt(Ferrolune:::tile_count(10, TRUE), 1)
  options(ferrolune.progress = FALSE)
  expect_false(Ferrolune:::want_progress(10))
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
