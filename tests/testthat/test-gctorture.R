# The entry point's main paths with a garbage collection at every allocation
# (FERROLUNE_GCTORTURE_STEP sets the step; 0 skips): an R object the call
# relies on without protection is collected under it, and the result or the
# failure text changes, or R crashes.

registerS3method("as.list", "torture_method", function(x, ...) sig(mw = unclass(x)))

registerS3method("as.list", "torture_warns", function(x, ...) {
  warning("torture warning")
  sig()
})

registerS3method("as.list", "torture_fails", function(x, ...) stop("no"))

# Each case: two arguments, and options(warn) for the call.
torture_cases <- function() {
  s <- sig()
  # Coerced vectors of one small size and distinct contents, the later ones
  # raising R warnings (whose handling allocates a good deal): R hands the
  # memory of a vector collected too early to a later allocation and the
  # values change. (A vector freed too early often keeps its contents for a
  # while; valgrind and the fuzzers see other out-of-bounds reads.)
  small <- function(from) as.double(from + c(0, 3, 1, 4, 1, 5, 9, 2) * 11)
  warns <- function(from) replace(small(from), 2, 1e10)  # NA, with a warning
  long <- sig(mw = as.double(1:300), rd = as.double(seq(900, 0, by = -3)), hstrada = (1:299) * 7 + 0.5)
  list(
    list(s, s, 0),
    list(sig(mw = small(1), rd = complex(real = small(2), imaginary = 1), hstrada = warns(3)),
         sig(mw = small(4), rd = small(5), hstrada = warns(6)), 0),
    list(long, sig(mw = 300:1, rd = as.double(1:300) * 5, hstrada = as.double(1:310) * 3), 0),
    list(sig(mw = c(TRUE, NA, FALSE, TRUE, TRUE), rd = as.raw(1:8), hstrada = complex(real = 1:3)), s, 0),
    list(sig(rd = factor(letters[c(3, 1, 4, 1, 5, 9, 2, 6)]), hstrada = matrix(1:4, 2)), sig(dct = c(x = "ff")), 0),
    list(as.pairlist(s), list2env(long), 0),
    list(data.frame(dct = "ab", mw = 1L, hstrada = 2L, rd = 3L), structure(1:5, class = "torture_method"), 0),
    list(structure(1, class = "torture_warns"), s, 0),
    list(structure(1, class = "torture_warns"), s, 2),           # the re-issued warning fails
    list(sig(mw = c(1e10, 1)), s, 2),                               # R's coercion warning fails
    list(list(), s, 0),                                             # index out of bounds
    list(s, sig(rd = "x"), 0),                                      # not compatible
    list(sig(dct = 1), s, 0),                                       # expecting a string
    list(s, sig(dct = c("a", "b")), 0),                            # expecting a single value
    list(s, structure(1, class = "torture_fails"), 0),             # as.list failed
    list(structure(1, class = "torture_fails"), NULL, 0)
  )
}

# The value, or the error's class and message, and the warnings raised.
torture_outcome <- function(case) {
  warnings <- character()
  old <- options(warn = case[[3]])
  on.exit(options(old))
  value <- withCallingHandlers(
    tryCatch(video_distance(case[[1]], case[[2]]),
             error = function(e) list(class = class(e), message = conditionMessage(e))),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      if (case[[3]] < 2) invokeRestart("muffleWarning")
    })
  list(value = value, warnings = warnings)
}

test_that("every main path gives the same outcome under gctorture", {
  step <- as.integer(Sys.getenv("FERROLUNE_GCTORTURE_STEP", "1"))
  skip_if(step == 0, "gctorture disabled")
  cases <- torture_cases()
  want <- lapply(cases, torture_outcome)
  gctorture2(step)
  got <- lapply(cases, torture_outcome)
  gctorture2(0)
  for (k in seq_along(cases)) expect_identical(got[[k]], want[[k]], label = sprintf("case %d", k))
  # The cases cover results, each fixed failure and the converted warnings.
  messages <- vapply(want, function(o) if (is.list(o$value)) o$value$message else "ok", "")
  expect_true(all(c("ok", fixed_failure_texts) %in% messages))
  expect_true(any(startsWith(messages, "(converted from warning)")))
})

test_that("the set routines give the same outcome under gctorture", {
  step <- as.integer(Sys.getenv("FERROLUNE_GCTORTURE_STEP", "1"))
  skip_if(step == 0, "gctorture disabled")
  sigs <- list(a = sig(), b = sig(mw = c(1.5, 2, 3), rd = as.raw(1:9)), c = sig(dct = "ff", hstrada = integer()))
  s <- signature_set(sigs)
  damaged <- structure(replace(unclass(s), "mw_len", list(c(5L, 3L, 2L^27L))), class = "ferrolune_set")
  runs <- list(
    function() signature_set(sigs),
    function() signature_set(c(sigs, list(bad = sig(rd = "x")))),  # a member error
    function() as.list(s), function() s[[2]], function() s[c(3, 1)], function() c(s, sigs$a),
    function() s[["b"]], function() s[c("c", "a")], function() { names(s) <- c("x", "y", "x"); s[["x"]] },
    function() format(s), function() summary(s), function() { x <- s; x[[2]] <- sigs$c; x },
    function() video_dist(s, c("mw", "rd")), function() length(damaged))
  outcome <- function(f) tryCatch(f(), error = function(e) list(class(e), conditionMessage(e)))
  want <- lapply(runs, outcome)
  gctorture2(step)
  got <- lapply(runs, outcome)
  gctorture2(0)
  for (k in seq_along(runs)) expect_identical(got[[k]], want[[k]], label = sprintf("run %d", k))
})

# The column, file and as.data.frame() routines with a garbage collection
# at every allocation (FERROLUNE_GCTORTURE_STEP sets the step; 0 skips): the
# results, and the problems reported, must not change.

test_that("columns, files and data frames give the same outcome under gctorture", {
  step <- as.integer(Sys.getenv("FERROLUNE_GCTORTURE_STEP", "1"))
  skip_if(step == 0, "gctorture disabled")
  s <- io_set(5)
  text <- as.data.frame(s, bytes = "text")
  lists <- as.data.frame(s)
  lists$mw <- lapply(lists$mw, as.double)  # coerced on reading
  bad <- text
  bad$rd[2:3] <- c("1 x 2", NA)
  listed_dct <- text
  listed_dct$dct <- as.list(text$dct)
  good <- tempfile()
  write_signatures(s, good)
  broken <- text_file(c(header, "a\t0x1\t1 2\t3", "b\tzz\t1\t2\t3"))
  # The .Call routines themselves: the R code around them only words errors.
  ns <- asNamespace("Ferrolune")
  cols <- function(df, nm = NULL) .Call(ns$FerroluneSetFromColumns, df$dct, df$mw, df$rd, df$hstrada, nm)
  table <- function(f) .Call(ns$FerroluneSetReadTable, f, "\t")
  parts <- unclass(s)
  na_named <- parts
  na_named$names[[2]] <- NA_character_
  written <- tempfile()
  write_table <- function(p) {
    out <- .Call(ns$FerroluneSetWriteTable, p, written, "\t", TRUE)
    list(out, if (file.exists(written)) readBin(written, "raw", file.size(written)))
  }
  cases <- list(
    function() cols(text, names(s)),
    function() cols(lists),
    function() cols(listed_dct),
    function() cols(bad),
    function() table(good),
    function() table(broken),
    function() .Call(ns$FerroluneSetColumns, parts, 2L),
    function() .Call(ns$FerroluneSetColumns, parts, 1L),
    function() .Call(ns$FerroluneSetColumns, parts, 0L),
    function() write_table(parts),
    function() write_table(na_named)
  )
  run <- function(f) tryCatch(f(), error = function(e) list(class(e), conditionMessage(e)))
  want <- lapply(cases, run)
  gctorture2(step)
  got <- lapply(cases, run)
  gctorture2(0)
  for (k in seq_along(cases)) expect_identical(got[[k]], want[[k]], label = sprintf("case %d", k))
  expect_identical(want[[1]], s)
  expect_identical(want[[4]]$problems$row, c(2, 3))
  expect_identical(want[[5]], s)
  expect_identical(want[[6]]$problems$line, c(2, 3))
  expect_identical(want[[7]]$dct, text$dct)
  expect_identical(want[[10]][[2]], readBin(good, "raw", file.size(good)))
  expect_identical(want[[11]][[1]], list(name_error = "na", member = 2))
})
