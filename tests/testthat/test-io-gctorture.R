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
