# Runs interrupted on workers: a parallel cluster never gives results of an
# interrupted run to a later one, an interrupted future run leaves no worker
# busy for long, and max_pairs over a future plan stops the run early.

# The children and their interrupts: interrupted_child() in helper-children.R.

# A child that runs a search of about a minute (all pairs of 3000 digests of
# 600 bytes by rd, as `x`, made from the set `s` by the lines `operand`) on
# a multisession plan of two workers, in tiles of at most a second; it is
# interrupted once its workers have done two seconds of it, and then asks
# a tiny search of the same plan. Its verdict: "interrupted", the tiny
# search's pair count, and the CPU seconds the first workers did from the
# interrupt until the tiny search was answered (a worker that is gone does
# no more).
interrupted_plan_search <- function(operand) {
  interrupted_child(c(
    "future::plan(future::multisession, workers = 2, rscript_libs = .libPaths())",
    "workers <- unlist(future::value(lapply(1:2, function(k) future::future(Sys.getpid()))))",
    "writeLines(as.character(workers), args[[2]])",
    "set.seed(1)",
    "s <- signature_set(replicate(3000, list(dct = 'ff', mw = 1:72, rd = sample(256, 600, TRUE),",
    "                                        hstrada = 1:128), simplify = FALSE))",
    operand,
    "options(ferrolune.tile_seconds = 1)",
    "writeLines(as.character(Sys.getpid()), args[[1]])",
    "at <- NULL",
    "r <- tryCatch(withCallingHandlers(near_duplicates(x, within = c(rd = 0.01)),",
    "                                  interrupt = function(i) at <<- vapply(workers, cpu_seconds, 0)),",
    "              interrupt = function(i) 'interrupted')",
    "n <- nrow(near_duplicates(s[1:40], within = c(dct = 0), measures = 'dct'))",
    "busy <- if (is.null(at)) NA else max(0, vapply(workers, cpu_seconds, 0) - at, na.rm = TRUE)",
    "cat(sprintf('verdict %s %d %.2f\\n', r[[1]], n, busy))"),
    work = 2, on_workers = TRUE)
}

test_that("after an interrupt a cluster never gives results of the interrupted run", {
  skip_on_cran()
  skip_if(.Platform$OS.type != "unix", "sends SIGINT")
  v <- interrupted_child(c(
    "cl <- parallel::makePSOCKcluster(2)",
    "parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())",
    "writeLines(as.character(unlist(parallel::clusterEvalQ(cl, Sys.getpid()))), args[[2]])",
    "set.seed(21)",
    "big <- signature_set(replicate(3000, list(dct = 'ff', mw = 1:72, rd = sample(256, 300, TRUE),",
    "                                          hstrada = 1:128), simplify = FALSE))",
    "s <- signature_set(ferrolune_samples())",
    "writeLines(as.character(Sys.getpid()), args[[1]])",
    "r <- tryCatch(cluster_video_distances(cl, big, big, 'rd'), interrupt = function(i) 'interrupted')",
    "# Later calls: each one an error, or exactly the answer of one process.",
    "later <- vapply(1:3, function(k) {",
    "  got <- tryCatch(cluster_video_distances(cl, s[1:2], s, 'dct', format = 'long'),",
    "                  ferrolune_cluster_error = function(e) 'refused', error = function(e) 'other')",
    "  if (identical(got, 'refused') || identical(got, 'other')) got",
    "  else if (identical(got, video_distances(s[1:2], s, 'dct', format = 'long'))) 'right'",
    "  else 'wrong'",
    "}, '')",
    "cat('verdict', r[[1]], later, '\\n')"), work = 1, on_workers = TRUE)
  expect_identical(v$words[1], "interrupted", label = v$output)
  # Refused, never a wrong answer (nor a stale one taken for this call's).
  expect_identical(v$words[2:4], rep("refused", 3), label = v$output)
})

test_that("stale results left by another interrupted call are seen by their tags", {
  skip_on_cran()
  skip_if(.Platform$OS.type != "unix", "sends SIGINT")
  # The user's own clusterCall() is interrupted: its results stay queued on
  # the workers, where cluster_video_distances() would read them as its own.
  v <- interrupted_child(c(
    "cl <- parallel::makePSOCKcluster(2)",
    "parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())",
    "writeLines(as.character(unlist(parallel::clusterEvalQ(cl, Sys.getpid()))), args[[2]])",
    "s <- signature_set(ferrolune_samples())",
    "writeLines(as.character(Sys.getpid()), args[[1]])",
    "# The workers answer only once the session has been interrupted.",
    "answer <- tempfile()",
    "r <- tryCatch(parallel::clusterCall(cl, function(f) {",
    "  for (k in 1:6000) if (file.exists(f)) break else Sys.sleep(0.1)",
    "  list(dct = 'late')",
    "}, answer), interrupt = function(i) 'interrupted')",
    "file.create(answer)",
    "got <- tryCatch(cluster_video_distances(cl, s[1:2], s, 'dct'),",
    "                ferrolune_cluster_error = function(e) 'refused', error = function(e) 'other')",
    "cat('verdict', r[[1]], if (is.character(got)) got else 'answered', '\\n')"), after = 1)
  expect_identical(v$words, c("interrupted", "refused"), label = v$output)
})

test_that("an interrupted run over a future plan leaves its workers free within a tile", {
  skip_on_cran()
  skip_if(.Platform$OS.type != "unix", "sends SIGINT")
  skip_if_not_installed("future")
  skip_if_not(has_proc_stat(), "no /proc to read a process's CPU time from")
  # Run whole, each worker's share would keep it busy for half a minute
  # more after the interrupt (28 s seen); tiles of at most a second leave it
  # free within one.
  v <- interrupted_plan_search("x <- s")
  expect_identical(v$words[1:2], c("interrupted", "780"), label = v$output)
  # At most about one tile's work after the interrupt, of a share of 30 s.
  expect_lt(as.numeric(v$words[3]), 5, label = v$output)
})

test_that("max_pairs over a future plan stops the run once passed, each tile within its budget", {
  skip_on_cran()
  skip_if_not_installed("future")
  x <- planted_signatures(1500, seed = 4)
  oplan <- future::plan(future::multisession, workers = 2, rscript_libs = .libPaths())
  on.exit(future::plan(oplan), add = TRUE)
  for (max_pairs in c(0, 1e4)) {
    # One thread a tile: each thread counts its pairs a row at a time.
    e <- tryCatch(near_duplicates(x, within = c(dct = 64), max_pairs = max_pairs, measures = "dct",
                                  threads = 1), error = identity)
    expect_s3_class(e, c("ferrolune_too_many_pairs", "ferrolune_error"))
    # The pairs collected before the refusal: those of the tiles before the
    # one that passed max_pairs, and that one's, cut at its budget (a tile
    # counts its pairs a row at a time: at most 1,499 past it); 1,124,250
    # pairs in all, about 140,000 a tile.
    expect_gt(e$found, max_pairs)
    expect_lt(e$found, max_pairs + 1500)
  }
  # Exactly max_pairs is allowed over a plan too.
  n <- nrow(near_duplicates(x[1:300], within = c(dct = 64), measures = "dct"))
  expect_identical(nrow(near_duplicates(x[1:300], within = c(dct = 64), measures = "dct",
                                        max_pairs = n)), n)
})

test_that("an interrupted search of an archive over a future plan leaves its workers free within a tile", {
  skip_on_cran()
  skip_if(.Platform$OS.type != "unix", "sends SIGINT")
  skip_if_not_installed("future")
  skip_if_not(has_proc_stat(), "no /proc to read a process's CPU time from")
  # As above, of the same members in an archive: its tiles are rows of the
  # archive, sized from an estimate of a sample of its members.
  v <- interrupted_plan_search(c("x <- open_archive(tempfile('interrupted'), create = TRUE, writable = TRUE)",
                                 "invisible(archive_add(x, s))"))
  expect_identical(v$words[1:2], c("interrupted", "780"), label = v$output)
  expect_lt(as.numeric(v$words[3]), 5, label = v$output)
})

test_that("an interrupt in a tile's launch, while no tile runs yet, leaves the plan's workers in step", {
  skip_on_cran()
  skip_if(.Platform$OS.type != "unix", "sends SIGINT")
  skip_if_not_installed("future")
  # R answers an interrupt while it waits on a worker's socket, even with
  # interrupts held off. A child makes that happen, the same way every
  # time, at the first reply it awaits from a worker in a search over a
  # multisession plan (the first tile's launch): the signal is pending as
  # it starts to wait, as a SIGINT that came then would be. The next search
  # on the plan must read its own results, not the replies left behind.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressMessages(library(Ferrolune))",
    "options(ferrolune.progress = FALSE, ferrolune.search_tiles = 4)",
    "future::plan(future::multisession, workers = 2, rscript_libs = .libPaths())",
    "s <- signature_set(ferrolune_samples())",
    "want <- near_duplicates(s, within = c(dct = 12))",
    "armed <- TRUE",
    "trace(parallel:::recvResult, where = asNamespace('parallel'), print = FALSE,",
    "      tracer = quote(if (armed) { armed <<- FALSE; tools::pskill(Sys.getpid(), tools::SIGINT) }))",
    "first <- tryCatch(near_duplicates(s, within = c(dct = 12)), interrupt = function(i) 'interrupted')",
    "untrace(parallel:::recvResult, where = asNamespace('parallel'))",
    "after <- tryCatch(near_duplicates(s, within = c(dct = 12)), error = function(e) conditionMessage(e))",
    "cat('verdict', if (is.character(first)) first else 'finished', identical(after, want), '\\n')",
    "if (!identical(after, want)) print(after)"), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE,
                                  stderr = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  expect_identical(grep("^verdict", out, value = TRUE), "verdict interrupted TRUE ",
                   label = paste(out, collapse = "\n"))
})
