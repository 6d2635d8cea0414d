test_that("the library exports exactly the comparison functions, the registered routines and its init", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not installed")
  so <- system.file("libs", paste0("Ferrolune", .Platform$dynlib.ext), package = "Ferrolune")
  expect_true(file.exists(so))
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  fields <- strsplit(trimws(out), "[[:space:]]+")
  code <- vapply(fields, function(f) length(f) == 3 && f[2] %in% c("T", "W"), TRUE)
  symbols <- sort(vapply(fields[code], `[[`, "", 3))
  routines <- names(getDLLRegisteredRoutines("Ferrolune")$.Call)
  expect_true(all(c("VideoDistance", "FerroluneSetPrepare", "FerroluneArchiveOpen") %in% routines))
  expect_identical(symbols, sort(c(
    routines, "R_init_Ferrolune",
    "hatol", "ph_hamming_distance", "ph_hamming_distance_64bit",
    "_Z12ph_bitcount8h",                # ph_bitcount8(unsigned char)
    "_Z19ph_hammingdistance2PhiS_i",    # (unsigned char*, int, unsigned char*, int)
    "_Z12ph_crosscorrRK9ph_digestS1_Rdd" # (const ph_digest&, const ph_digest&, double&, double)
  )))
})

test_that("every routine the R code calls is registered, with the arguments it is given", {
  registered <- getDLLRegisteredRoutines("Ferrolune")$.Call
  arity <- vapply(registered, `[[`, 0L, "numParameters")
  ns <- asNamespace("Ferrolune")
  calls <- list()
  walk <- function(e) {
    if (is.call(e)) {
      if (identical(e[[1]], quote(.Call))) calls[[length(calls) + 1]] <<- e
      for (a in as.list(e)[-1]) if (!missing(a)) walk(a)
    }
  }
  for (f in ls(ns, all.names = TRUE)) {
    fun <- get(f, envir = ns)
    if (is.function(fun) && !is.primitive(fun)) walk(body(fun))
  }
  expect_gt(length(calls), 30)
  for (cl in calls) {
    name <- as.character(cl[[2]])
    expect_true(name %in% names(arity), label = name)
    expect_identical(length(cl) - 2L, unname(arity[name]), label = deparse(cl)[[1]])
  }
})

test_that("R checks the number of arguments and finds no symbol beyond the registered ones", {
  s <- sig()
  expect_identical(.Call("VideoDistance", s, s, PACKAGE = "Ferrolune"), c(0, 0, 0, 0, 0))
  expect_error(.Call("VideoDistance", s, PACKAGE = "Ferrolune"), "Incorrect number of arguments")
  # hatol is exported for native callers, but is no .Call routine.
  expect_error(.Call("hatol", "ff", PACKAGE = "Ferrolune"), "not available")
})
