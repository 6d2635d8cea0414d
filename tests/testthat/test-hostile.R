# Random R values of every kind as either argument: each call ends in a
# well-formed distance vector or an R error with one of the fixed texts.
# The seed is fresh on every run (from the clock and the process id, since
# other tests set R's seed) and printed at the start and with any failure;
# set FERROLUNE_HOSTILE_SEED to replay one, FERROLUNE_HOSTILE_CALLS to change
# the number of calls.

test_that("random arguments end in a distance vector or a fixed failure", {
  fresh <- format(floor((as.numeric(Sys.time()) * 1000 + Sys.getpid()) %% .Machine$integer.max), scientific = FALSE)
  seed <- as.integer(Sys.getenv("FERROLUNE_HOSTILE_SEED", fresh))
  calls <- as.integer(Sys.getenv("FERROLUNE_HOSTILE_CALLS", "5000"))
  time_limit <- 60
  old_seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old_seed)) assign(".Random.seed", old_seed, globalenv()))
  set.seed(seed)
  # Also on stderr up front, so that it survives a crash of the process.
  cat(sprintf("[hostile arguments: seed %d]\n", seed), file = stderr())
  started <- Sys.time()
  outcomes <- character()
  for (i in seq_len(calls)) {
    if (difftime(Sys.time(), started, units = "secs") > time_limit) break
    a <- draw_argument()
    b <- draw_argument()
    if (maybe(0.5)) { t <- a; a <- b; b <- t }
    warn <- if (maybe(0.2)) 2 else 0
    got <- classify_call(a, b, warn)
    if (!got %in% c("ok", "warning", fixed_failure_texts)) {
      fail(sprintf("seed %d, call %d (warn = %d): %s\n  a = %s\n  b = %s", seed, i, warn, got,
                   paste(deparse(a, nlines = 5), collapse = " "), paste(deparse(b, nlines = 5), collapse = " ")))
      break
    }
    outcomes <- c(outcomes, got)
  }
  # The generator reaches every outcome, valid signatures included.
  expect_setequal(unique(outcomes), c("ok", "warning", fixed_failure_texts))
  expect_gt(length(outcomes), 200)
  if (nzchar(Sys.getenv("FERROLUNE_REPORT"))) {
    message(sprintf("hostile: %d calls, seed %d: %s", length(outcomes), seed,
                    paste(names(table(outcomes)), table(outcomes), collapse = ", ")))
  }
})

test_that("a symbol or a call given as a signature is converted as a value, never run", {
  probe <- new.env()
  probe$runs <- 0L
  assign("ferrolune_probe_call", function() probe$runs <- probe$runs + 1L, globalenv())
  makeActiveBinding("ferrolune_probe_symbol", function() { probe$runs <- probe$runs + 1L; 1 }, globalenv())
  on.exit(rm(list = c("ferrolune_probe_call", "ferrolune_probe_symbol"), envir = globalenv()))
  values <- list(quote(ferrolune_probe_call()), quote(ferrolune_probe_symbol), quote(stop("evaluated")),
                 ~ ferrolune_probe_call(), expression(ferrolune_probe_call()),
                 quote(x), as.call(list(as.name("ferrolune_probe_call"))),
                 compiler::compile(quote(ferrolune_probe_call())))
  for (v in values) {
    for (args in list(list(v, sig()), list(sig(), v))) {
      e <- tryCatch(do.call(video_distance, args, quote = TRUE), error = identity)
      expect_s3_class(e, "C++Error")
    }
  }
  expect_identical(probe$runs, 0L)
  # The empty symbol R uses for a missing argument is a value like any other.
  expect_identical(error_text(.Call(Ferrolune:::VideoDistance, quote(expr = ), sig())),
                   "could not convert using R function : as.list")
})
