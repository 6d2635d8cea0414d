# R's own conditions inside a call: warnings made errors, interrupts, time
# limits, and one very long comparison stopped in every path (what is left
# behind afterwards: test-no-leaks.R).

test_that("warnings turned into errors end the call cleanly", {
  registerS3method("as.list", "ferrolune_warns", function(x, ...) {
    warning("50% there")
    sig()
  })
  withr_warn2 <- function(expr) {
    old <- options(warn = 2)
    on.exit(options(old))
    error_text(expr)
  }
  expect_match(withr_warn2(video_distance(sig(mw = c(1e10, 1)), sig(mw = 1:2))),
               "NAs introduced by coercion")
  expect_identical(withr_warn2(video_distance(structure(1, class = "ferrolune_warns"), sig())),
                   "(converted from warning) 50% there")
  # And R goes on working.
  expect_identical(video_distance(sig(), sig()), c(0, 0, 0, 0, 0))
})

test_that("an interrupt during the list conversion becomes an R interrupt", {
  registerS3method("as.list", "ferrolune_interrupts", function(x, ...) {
    signalCondition(structure(list(message = "", call = NULL), class = c("interrupt", "condition")))
    sig()
  })
  registerS3method("as.list", "ferrolune_aborts", function(x, ...) invokeRestart("abort"))
  for (cls in c("ferrolune_interrupts", "ferrolune_aborts")) {
    got <- tryCatch(video_distance(structure(1, class = cls), sig()),
                    interrupt = function(i) "interrupt", error = function(e) conditionMessage(e))
    expect_identical(got, "interrupt", label = cls)
  }
})

test_that("a time limit reached during a comparison is R's own error, caught by tryCatch()", {
  skip_on_cran()
  dir <- tempfile("timelimit")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # In a child R session (a time limit ends the whole top-level call): long
  # comparisons on one and on two threads, and a long preparation, each
  # under a one-second limit; then R goes on.
  script <- file.path(dir, "child.R")
  writeLines(c(
    "library(Ferrolune)",
    "set.seed(1)",
    "sigs <- replicate(4000, list(dct = 'ff', mw = 1:72, rd = sample(256, 200, TRUE), hstrada = 1:128),",
    "                  simplify = FALSE)",
    "s <- signature_set(sigs)",
    "limited <- function(expr) {",
    "  setTimeLimit(elapsed = 1, transient = TRUE)",
    "  on.exit(setTimeLimit())",
    "  tryCatch({ expr; 'finished' }, error = function(e) conditionMessage(e),",
    "           interrupt = function(i) 'interrupt')",
    "}",
    "got <- c(limited(video_dist(s, 'rd', threads = 1)), limited(video_dist(s, 'rd', threads = 2)),",
    "         limited(for (k in 1:200) signature_set(rep(sigs, 40))))",
    "after <- identical(video_distances(s[1], s[2])$rd[1], video_distance(s[[1]], s[[2]])[3])",
    "cat('verdict:', got, after, sep = '|')"),
    script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE,
                                  stderr = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  verdict <- grep("^verdict:", out, value = TRUE)
  expect_identical(verdict, paste0("verdict:|", paste(rep("reached elapsed time limit", 3), collapse = "|"),
                                   "|TRUE"), label = paste(out, collapse = "\n"))
})

# One comparison of two very long rd digests (3 million bytes: about 9e12
# multiply-adds, many minutes on any machine) answers an interrupt: a child
# R session starts it, gets SIGINT once it has done a second of it and must report the
# interrupt, then go on computing correctly. Without polls inside the one
# comparison the child would not answer before the wait below runs out.
# Nothing here times the speed of anything: the wait only bounds a failure.
test_that("one very long comparison stops on an interrupt, in video_distance() and the sets' paths", {
  skip_on_cran()
  skip_if(.Platform$OS.type != "unix", "sends SIGINT")
  skip_if_not(has_proc_stat(), "no /proc to read a process's CPU time from")
  kinds <- c("one", "distances", "dist")
  # Each child is interrupted once it has done a second of the comparison.
  got <- interrupted_children(c(
    "set.seed(2)",
    "a <- list(dct = '0', mw = 1L, rd = sample(0:255, 3e6, TRUE), hstrada = 1L)",
    "s <- signature_set(list(a, a))",
    "run <- switch(args[[4]],",
    "  one = function() video_distance(a, a),",
    "  distances = function() video_distances(s[1], s[2], 'rd'),",
    "  dist = function() video_dist(s, 'rd'))",
    "writeLines(as.character(Sys.getpid()), args[[1]])",
    "r <- tryCatch(run(), interrupt = function(i) 'interrupted')",
    "small <- list(dct = '0', mw = 1L, rd = c(1L, 5L, 2L, 9L), hstrada = 1L)",
    "again <- identical(video_distance(small, small)[3], 0)",
    "cat(sprintf('verdict %s %s\\n', if (identical(r, 'interrupted')) 'interrupted' else 'finished', again))"),
    runs = as.list(kinds), work = 1)
  for (k in seq_along(kinds)) {
    expect_identical(got[[k]]$words, c("interrupted", "TRUE"), label = paste(kinds[k], got[[k]]$output))
  }
})
