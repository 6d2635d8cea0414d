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
