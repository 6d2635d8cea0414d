# R errors raised by R itself inside a call and interrupts (what is left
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

test_that("a vector longer than R's standard length is refused, not miscounted", {
  skip_on_cran()
  skip_if(Sys.getenv("FERROLUNE_SKIP_HUGE") != "", "huge allocations disabled")
  big <- tryCatch(raw(2^31), error = function(e) NULL)
  skip_if(is.null(big), "cannot allocate 2 GiB")
  e <- tryCatch(video_distance(sig(mw = big), sig()), error = identity)
  rm(big)
  gc()
  expect_s3_class(e, "error")
  expect_match(conditionMessage(e), "\"mw\" has more than 2147483647 elements")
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
