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
