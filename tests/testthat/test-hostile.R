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
  # A budget of work, not of time: 60 CPU seconds of this process, which
  # buy the same calls however loaded the machine.
  cpu_limit <- 60
  cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
  old_seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old_seed)) assign(".Random.seed", old_seed, globalenv()))
  set.seed(seed)
  # Also on stderr up front, so that it survives a crash of the process.
  cat(sprintf("[hostile arguments: seed %d]\n", seed), file = stderr())
  started <- cpu()
  outcomes <- character()
  for (i in seq_len(calls)) {
    if (cpu() - started > cpu_limit) break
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

# Every exported function and every S3 method of the package, found at run
# time, with random values in every argument (valid-looking ones by argument
# name from hostile_hints, sets valid or damaged, files only under
# tempdir()): each call ends in a value of the right kind (or one that came
# with a warning) or a classed error, and never in a plain error, a crash or
# a hang. A broken set is refused by every function that reads it. Seeded
# as above (FERROLUNE_HOSTILE_SEED replays a run); FERROLUNE_HOSTILE_EACH
# calls per function.
test_that("random arguments to every exported function end in a value or a classed error", {
  fresh <- format(floor((as.numeric(Sys.time()) * 1000 + Sys.getpid()) %% .Machine$integer.max), scientific = FALSE)
  seed <- as.integer(Sys.getenv("FERROLUNE_HOSTILE_SEED", fresh))
  each <- as.integer(Sys.getenv("FERROLUNE_HOSTILE_EACH", "250"))
  old_seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old_seed)) assign(".Random.seed", old_seed, globalenv()), add = TRUE)
  # Plots go nowhere; a file written outside tempdir() is a fault.
  grDevices::pdf(NULL)
  device <- grDevices::dev.cur()
  on.exit(if (device %in% grDevices::dev.list()) grDevices::dev.off(device), add = TRUE)
  on.exit(hostile_close_connections(), add = TRUE)
  outside <- function() c(list.files(getwd(), recursive = TRUE, all.files = TRUE),
                          list.files(path.expand("~"), all.files = TRUE))
  files_before <- outside()
  targets <- hostile_targets()
  cat(sprintf("[hostile exports: seed %d, %d functions]\n", seed, length(targets)), file = stderr())
  set.seed(seed)
  counts <- list()
  failed <- character()
  skipped <- character()
  slowest <- c(seconds = 0)
  needs_workers <- names(Filter(function(t) {
    fm <- formals(t$fun)
    any(grepl(hostile_worker_args, names(fm)) & vapply(fm, identical, TRUE, quote(expr = )))
  }, Filter(function(t) is.null(t$skip), targets)))
  # The work a call does (CPU seconds of this process, every thread), not
  # the time it takes, which a loaded machine stretches.
  cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
  for (target in targets) {
    if (!is.null(target$skip)) {
      skipped <- c(skipped, sprintf("%s (%s)", target$name, target$skip))
      next
    }
    got <- character()
    # `each` calls, and more (up to eight times as many) until one gets past
    # the checks: for functions of many arguments a value is rare.
    i <- 0
    more <- if (target$name %in% needs_workers) each else 8 * each
    while (i < each || (i < more && !any(got %in% c("value", "value+warning")))) {
      i <- i + 1
      call <- hostile_call_args(target)
      warn <- if (maybe(0.2)) 2 else 0
      t0 <- cpu()
      outcome <- hostile_run(target, call$args, warn, call$broken)
      took <- cpu() - t0
      if (took > slowest[["seconds"]]) slowest <- c(seconds = took, name = target$name)
      # A call that takes this much work on arguments this small has lost its way.
      if (took > 20) outcome <- sprintf("runaway (%.0f CPU seconds)", took)
      if (!outcome %in% c("value", "value+warning", "classed error", "warning")) {
        fail(sprintf("seed %d, %s call %d (warn = %d): %s\n  %s(\n    %s)", seed, target$name, i, warn,
                     outcome, target$name, hostile_show_args(call$args)))
        failed <- c(failed, target$name)
        break
      }
      got <- c(got, outcome)
    }
    counts[[target$name]] <- table(factor(got, c("value", "value+warning", "classed error", "warning")))
  }
  expect_identical(setdiff(outside(), files_before), character())
  # Every function is reached past its checks at least sometimes.
  # (A function that needs a cluster or plan never gets a valid one here.)
  for (f in setdiff(names(counts), c(failed, needs_workers))) {
    expect_gt(sum(counts[[f]][c("value", "value+warning")]), 0, label = paste(f, "values"))
  }
  if (nzchar(Sys.getenv("FERROLUNE_REPORT"))) {
    tab <- do.call(rbind, counts)
    message(sprintf("hostile exports: seed %d, %d calls over %d functions; slowest %.2f CPU s (%s)", seed,
                    sum(tab), nrow(tab), as.numeric(slowest[["seconds"]]), slowest["name"]))
    message(paste(utils::capture.output(print(tab)), collapse = "\n"))
    if (length(skipped)) message("not called: ", paste(skipped, collapse = "; "))
  }
})

# Hostile values in every argument of the file, data frame, database and
# plot functions: each call ends in a value or a classed error (never a
# crash, an unclassed error or a warning). Seeded; the seed is printed with
# any failure and can be replayed with FERROLUNE_HOSTILE_SEED.

io_outcome <- function(call) {
  warned <- NULL
  out <- withCallingHandlers(
    tryCatch({ force(call); "value" }, error = function(e) e),
    warning = function(w) { warned <<- conditionMessage(w); invokeRestart("muffleWarning") })
  if (inherits(out, "error")) {
    ok <- inherits(out, "ferrolune_error") || inherits(out, "C++Error")
    return(if (ok) "classed error" else paste("unclassed error:", conditionMessage(out)))
  }
  # Coercion warnings from list columns are R's own, as for video_distance().
  if (!is.null(warned) && !grepl("NAs introduced|imaginary parts", warned)) {
    return(paste("warning:", warned))
  }
  out
}

test_that("hostile arguments end in a value or a classed error", {
  fresh <- as.integer((as.numeric(Sys.time()) * 1000) %% .Machine$integer.max)
  seed <- as.integer(Sys.getenv("FERROLUNE_HOSTILE_SEED", fresh))
  set.seed(seed)
  s <- io_set(4)
  good <- tempfile()
  write_signatures(s, good)
  pairs <- video_distances(s, s, format = "long")
  groups <- Ferrolune:::new_groups(c(a = 1L, b = 1L, c = 2L, d = 3L))
  pdf(NULL)
  on.exit(grDevices::dev.off())
  calls <- list(
    function(v) read_signatures(v),
    function(v) read_signatures(good, sep = v),
    function(v) write_signatures(v, tempfile()),
    function(v) {  # a hostile text is a path: written in a scratch directory
      scratch <- tempfile("hostile")
      dir.create(scratch)
      old <- setwd(scratch)
      on.exit({ setwd(old); unlink(scratch, recursive = TRUE) })
      write_signatures(s, v)
    },
    function(v) as.data.frame(s, bytes = v),
    # A data frame with one hostile column, built without data.frame()'s
    # checks (so columns of the wrong length come through too).
    function(v) {
      cols <- unclass(as.data.frame(s, bytes = sample(c("integer", "text"), 1)))
      cols[sample(names(cols), 1)] <- list(if (maybe()) v else lapply(1:4, function(i) v))
      signature_set(structure(cols, class = "data.frame", row.names = .set_row_names(4L)))
    },
    function(v) read_signatures_db(v, "sigs"),
    function(v) read_signatures_db(tempfile(), v),
    function(v) plot(pairs, within = v),
    function(v) plot(pairs, by = v),
    function(v) plot(pairs, measures = v),
    function(v) plot(groups, pairs = v)
  )
  bad <- character()
  seen <- character()
  for (k in 1:300) {
    v <- hostile_value()
    f <- calls[[(k - 1) %% length(calls) + 1]]
    out <- io_outcome(f(v))
    seen <- union(seen, out)
    if (!out %in% c("value", "classed error")) {
      bad <- c(bad, sprintf("call %d (%s): %s", k, deparse(body(f))[1], out))
    }
  }
  expect_true(all(c("value", "classed error") %in% seen))  # both kinds of call were made
  expect(length(bad) == 0, paste0("seed ", seed, ":\n", paste(utils::head(bad, 5), collapse = "\n")))
})
