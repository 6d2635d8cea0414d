# One comparison of two very long rd digests (3 million bytes: about 9e12
# multiply-adds, many minutes on any machine) answers an interrupt: a child
# R session starts it, gets SIGINT a second later and must report the
# interrupt, then go on computing correctly. Without polls inside the one
# comparison the child would not answer before the wait below runs out.
# Nothing here times the speed of anything: the wait only bounds a failure.
test_that("one very long comparison stops on an interrupt, in video_distance() and the sets' paths", {
  skip_on_cran()
  skip_if(.Platform$OS.type != "unix", "sends SIGINT")
  dir <- tempfile("long-interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  script <- file.path(dir, "child.R")
  writeLines(c(
    "library(Ferrolune)",
    "args <- commandArgs(TRUE)",
    "set.seed(2)",
    "a <- list(dct = '0', mw = 1L, rd = sample(0:255, 3e6, TRUE), hstrada = 1L)",
    "s <- signature_set(list(a, a))",
    "run <- switch(args[[2]],",
    "  one = function() video_distance(a, a),",
    "  distances = function() video_distances(s[1], s[2], 'rd'),",
    "  dist = function() video_dist(s, 'rd'))",
    "writeLines(as.character(Sys.getpid()), args[[1]])",
    "r <- tryCatch(run(), interrupt = function(i) 'interrupted')",
    "small <- list(dct = '0', mw = 1L, rd = c(1L, 5L, 2L, 9L), hstrada = 1L)",
    "again <- identical(video_distance(small, small)[3], 0)",
    "cat(sprintf('verdict %s %s\\n', if (identical(r, 'interrupted')) 'interrupted' else 'finished', again))"),
    script)
  kinds <- c("one", "distances", "dist")
  pid_file <- file.path(dir, paste0("pid-", kinds))
  out_file <- file.path(dir, paste0("out-", kinds))
  for (k in seq_along(kinds)) {
    system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), shQuote(pid_file[k]), kinds[k]),
            stdout = out_file[k], stderr = out_file[k], wait = FALSE,
            env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  }
  started <- function(f) file.exists(f) && length(readLines(f)) == 1
  for (i in 1:6000) if (all(vapply(pid_file, started, TRUE))) break else Sys.sleep(0.1)
  Sys.sleep(1)
  pids <- integer()
  for (k in seq_along(kinds)) {
    if (started(pid_file[k])) {
      pids[kinds[k]] <- as.integer(readLines(pid_file[k]))
      tools::pskill(pids[[kinds[k]]], tools::SIGINT)
    }
  }
  verdict <- function(f) grep("^verdict ", readLines(f, warn = FALSE), value = TRUE)
  for (i in 1:6000) if (all(lengths(lapply(out_file, verdict)) > 0)) break else Sys.sleep(0.1)
  # Whatever did not answer is ended here (a failure below).
  for (p in pids) tools::pskill(p, tools::SIGKILL)
  for (k in seq_along(kinds)) {
    v <- strsplit(c(verdict(out_file[k]), "")[[1]], " ")[[1]]
    expect_identical(v[-1], c("interrupted", "TRUE"),
                     label = paste(kinds[k], paste(readLines(out_file[k], warn = FALSE), collapse = "\n")))
  }
})
