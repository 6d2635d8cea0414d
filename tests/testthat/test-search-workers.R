# The searches and cluster_video_distances() over workers: a future plan, a
# parallel cluster started without R_LIBS, refused clusters, interrupts.

# Runs an R script in a child session without R_LIBS (the library is given
# to it as its first argument) and returns its output lines.
run_without_r_libs <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(lines, script)
  lib <- normalizePath(find.package("Ferrolune"), mustWork = TRUE)
  suppressWarnings(system2("env", c("-u", "R_LIBS", "R_LIBS_USER=NULL",
                                    shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script),
                                    shQuote(dirname(lib))), stdout = TRUE, stderr = TRUE))
}

test_that("under a future plan the searches give the single-process results", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  x <- planted_signatures(300, seed = 10)
  y <- planted_signatures(80, seed = 11, named = FALSE)
  want <- list(near_duplicates(x, within = c(dct = 8, mw = 0.3)),
               near_duplicates(y, x, within = c(dct = 10), method = "scan"),
               nearest_videos(y, x, k = 5, by = "hstrada"),
               nearest_videos(x, k = 3),
               duplicate_groups(x, c(dct = 7)))
  oplan <- future::plan(future::multisession, workers = 2, rscript_libs = .libPaths())
  on.exit(future::plan(oplan), add = TRUE)
  expect_true(Ferrolune:::future_plan_active())
  got <- list(near_duplicates(x, within = c(dct = 8, mw = 0.3)),
              near_duplicates(y, x, within = c(dct = 10), method = "scan"),
              nearest_videos(y, x, k = 5, by = "hstrada"),
              nearest_videos(x, k = 3),
              duplicate_groups(x, c(dct = 7)))
  expect_identical(got, want)
  # The limit on pairs holds over the workers too.
  expect_s3_class(tryCatch(near_duplicates(x, within = c(dct = 64), max_pairs = 1000),
                           error = identity), "ferrolune_too_many_pairs")
})

test_that("an archive's searches run as tiles on a plan's workers, at the session's commit", {
  skip_on_cran()
  skip_if_not_installed("future")
  s <- planted_signatures(220, seed = 12)
  q <- c(planted_signatures(30, seed = 13), s[c(7, 140)])
  a <- archive_of(s, c(120, 70, 30), removed = c(7, 8, 150))
  on.exit(close(a), add = TRUE)
  w <- c(dct = 9, mw = 0.3)
  searches <- function(x) {
    list(near_duplicates(x, within = w), near_duplicates(q, x, within = w),
         nearest_videos(q, x, k = 3), nearest_videos(x, k = 2, by = "hstrada"),
         duplicate_groups(x, within = w))
  }
  want <- searches(a)
  old <- options(ferrolune.search_tiles = 4)
  on.exit(options(old), add = TRUE)
  oplan <- future::plan(future::multisession, workers = 2, rscript_libs = .libPaths())
  on.exit(future::plan(oplan), add = TRUE)
  xo <- Ferrolune:::search_operand(a, "x")
  expect_true(Ferrolune:::search_plan(xo, NULL, limits = Ferrolune:::check_within(w))$remote)
  expect_identical(searches(a), want)
  expect_error(near_duplicates(a, within = c(dct = 64), max_pairs = 500), class = "ferrolune_too_many_pairs")
  # A reader's commit is what the workers read, those that opened it and
  # new ones alike, though a writer has moved the archive on.
  reader <- open_archive(a$path)
  on.exit(close(reader), add = TRUE)
  copies <- q[1:3]
  names(copies) <- c("copy1", "copy2", "copy3")
  archive_add(a, copies)
  expect_identical(near_duplicates(q, reader, within = w), want[[2]])
  future::plan(future::multisession, workers = 2, rscript_libs = .libPaths())
  expect_identical(near_duplicates(q, reader, within = w), want[[2]])
  expect_false(identical(near_duplicates(q, a, within = w), want[[2]]))
})

test_that("the documented cluster recipe reaches workers started without R_LIBS", {
  skip_on_cran()
  out <- run_without_r_libs(c(
    "lib <- commandArgs(TRUE)[[1]]",
    ".libPaths(c(lib, .libPaths()))",
    "library(Ferrolune)",
    "cl <- parallel::makePSOCKcluster(2)",
    "parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())",
    "s <- signature_set(ferrolune_samples())",
    "a <- cluster_video_distances(cl, s[1:3], s, c('dct', 'mw'))",
    "b <- cluster_video_distances(cl, s, s, 'dct', format = 'long', within = c(dct = 12))",
    "parallel::stopCluster(cl)",
    "ok <- identical(a, video_distances(s[1:3], s, c('dct', 'mw'))) &&",
    "  identical(b, video_distances(s, s, 'dct', format = 'long', within = c(dct = 12)))",
    "cat(if (ok) 'recipe ok' else 'recipe differs', '\\n')"))
  expect_true(any(grepl("^recipe ok", out)), label = paste(out, collapse = "\n"))
})

test_that("a NULL or empty cluster is refused rather than computed locally", {
  s <- signature_set(ferrolune_samples())
  empty <- structure(list(), class = c("SOCKcluster", "cluster"))
  for (cl in list(NULL, empty, "localhost")) {
    e <- tryCatch(cluster_video_distances(cl, s[1], s), error = identity)
    expect_s3_class(e, c("ferrolune_cluster_error", "ferrolune_error"))
    expect_identical(e$argument, "cl")
  }
})

test_that("an interrupt stops a threaded search at once, and nothing is held afterwards", {
  skip_on_cran()
  skip_if(.Platform$OS.type != "unix", "sends SIGINT")
  skip_if_not(has_proc_stat(), "no /proc to read a process's CPU time from")
  # A child session runs a search of minutes (all pairs of 3000 long
  # digests by rd), is interrupted once it has done a second and a half of
  # it, and reports the CPU time it had used when its handler ran and the
  # memory in use before and after (after gc()), with a refused max_pairs
  # and failing calls in between. What it computed between the signal and
  # the handler is the CPU time it used in between, however long a loaded
  # machine made it wait.
  threads <- c(1, 4)
  got <- interrupted_children(c(
    "set.seed(1)",
    "s <- signature_set(replicate(3000, list(dct = 'ff', mw = 1:72, rd = sample(256, 300, TRUE),",
    "                                        hstrada = 1:128), simplify = FALSE))",
    "mem <- function() { g <- gc(full = TRUE); sum(g[, 2]) }",
    "for (k in 1:3) try(near_duplicates(s, within = c(dct = 64), max_pairs = 1e5), silent = TRUE)",
    "before <- mem()",
    "for (k in 1:5) try(near_duplicates(s, within = c(dct = 64), max_pairs = 1e5), silent = TRUE)",
    "for (k in 1:5) try(nearest_videos(s, k = -1), silent = TRUE)",
    "writeLines(as.character(Sys.getpid()), args[[1]])",
    "r <- tryCatch(near_duplicates(s, within = c(rd = 0.01), threads = as.integer(args[[4]])),",
    "              interrupt = function(i) cpu_seconds(Sys.getpid()))",
    "after <- mem()",
    "again <- nrow(near_duplicates(s[1:50], within = c(dct = 0), measures = 'dct'))",
    "cat(sprintf('verdict %.2f %.3f %d\\n', as.numeric(r), after - before, again))"),
    runs = as.list(threads), work = 1.5)
  for (k in seq_along(threads)) {
    f <- as.numeric(got[[k]]$words)
    expect_length(f, 3)
    if (length(f) != 3) next
    label <- sprintf("%d threads: %s", threads[k], got[[k]]$output)
    # Answered after at most half a second of work per thread (a poll
    # every 0.1 s), where the whole search is minutes of it; memory back
    # within 1 MB, R still works.
    expect_lt(f[[1]] - got[[k]]$sent, 0.5 * threads[k], label = paste("CPU seconds to answer,", label))
    expect_lt(abs(f[[2]]), 1, label = paste("Mb held,", label))
    expect_identical(f[[3]], 1225)  # every pair of 50 equal dct values
  }
})
