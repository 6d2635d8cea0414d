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
  dir <- tempfile("search-interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # A child session runs a search of minutes (all pairs of 3000 long
  # digests by rd), is interrupted, and reports the CPU time it had used
  # when its handler ran and the memory in use before and after (after
  # gc()), with a refused max_pairs and failing calls in between. What it
  # computed between the signal and the handler is the CPU time it used in
  # between, however long a loaded machine made it wait.
  script <- file.path(dir, "child.R")
  writeLines(c(
    "args <- commandArgs(TRUE)",
    ".libPaths(c(args[[3]], .libPaths()))",
    "library(Ferrolune)",
    "options(ferrolune.progress = FALSE)  # the search's memory, not a progress bar's package",
    cpu_seconds_source(),
    "set.seed(1)",
    "s <- signature_set(replicate(3000, list(dct = 'ff', mw = 1:72, rd = sample(256, 300, TRUE),",
    "                                        hstrada = 1:128), simplify = FALSE))",
    "mem <- function() { g <- gc(full = TRUE); sum(g[, 2]) }",
    "for (k in 1:3) try(near_duplicates(s, within = c(dct = 64), max_pairs = 1e5), silent = TRUE)",
    "before <- mem()",
    "for (k in 1:5) try(near_duplicates(s, within = c(dct = 64), max_pairs = 1e5), silent = TRUE)",
    "for (k in 1:5) try(nearest_videos(s, k = -1), silent = TRUE)",
    "writeLines(as.character(Sys.getpid()), args[[1]])",
    "r <- tryCatch(near_duplicates(s, within = c(rd = 0.01), threads = as.integer(args[[2]])),",
    "              interrupt = function(i) cpu_seconds(Sys.getpid()))",
    "after <- mem()",
    "again <- nrow(near_duplicates(s[1:50], within = c(dct = 0), measures = 'dct'))",
    "cat(sprintf('caught %.2f held %.3f again %d\\n', as.numeric(r), after - before, again))"),
    script)
  lib <- dirname(normalizePath(find.package("Ferrolune")))
  for (threads in c(1, 4)) {
    pid_file <- file.path(dir, sprintf("pid%d", threads))
    out_file <- file.path(dir, sprintf("out%d", threads))
    system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), shQuote(pid_file), threads,
                                                   shQuote(lib)),
            stdout = out_file, stderr = out_file, wait = FALSE)
    for (k in 1:6000) if (file.exists(pid_file) && length(readLines(pid_file)) == 1) break else Sys.sleep(0.1)
    pid <- as.integer(readLines(pid_file))
    # Interrupted once the search has done a second and a half of work.
    sent <- wait_for_work(pid, 1.5)
    tools::pskill(pid, tools::SIGINT)
    verdict <- function() grep("^caught", readLines(out_file, warn = FALSE), value = TRUE)
    for (k in 1:6000) if (length(verdict())) break else Sys.sleep(0.1)
    v <- verdict()
    expect_length(v, 1)
    if (length(v) != 1) next
    f <- as.numeric(strsplit(v, " ")[[1]][c(2, 4, 6)])
    # Answered after at most half a second of work per thread (a poll
    # every 0.1 s), where the whole search is minutes of it; memory back
    # within 1 MB, R still works.
    expect_lt(f[[1]] - sent, 0.5 * threads, label = sprintf("CPU seconds to answer, %d threads", threads))
    expect_lt(abs(f[[2]]), 1, label = sprintf("Mb held, %d threads", threads))
    expect_identical(f[[3]], 1225)  # every pair of 50 equal dct values
  }
})
