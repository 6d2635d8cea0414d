# A writer killed (SIGKILL) at random moments while it adds, removes and
# compacts: after each kill the archive opens, archive_verify() passes,
# and its live members are exactly the state after the last change the
# writer finished or after the one it was making. The seed is printed;
# FERROLUNE_CRASH_SEED replays a run, FERROLUNE_CRASH_TRIALS sets the
# number of kills.

test_that("a writer killed at any moment leaves the last committed state or the next", {
  skip_on_os("windows")
  fresh <- format(floor((as.numeric(Sys.time()) * 1000 + Sys.getpid()) %% .Machine$integer.max), scientific = FALSE)
  seed <- as.integer(Sys.getenv("FERROLUNE_CRASH_SEED", fresh))
  trials <- as.integer(Sys.getenv("FERROLUNE_CRASH_TRIALS", "15"))
  cat(sprintf("[archive crashes: seed %d, %d kills]\n", seed, trials), file = stderr())
  old_seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old_seed)) assign(".Random.seed", old_seed, globalenv()), add = TRUE)
  set.seed(seed)
  pool <- planted_signatures(400, seed = 51, named = FALSE)
  dir <- archive_dir()
  close(open_archive(dir, create = TRUE, writable = TRUE))
  current <- character()  # the live members' names, in position order
  made <- 0
  # The members' data by name, to check what reads back.
  dct_of <- character()
  cut <- integer()  # the changes finished before each kill
  for (trial in seq_len(trials)) {
    # The changes this writer will make, and the state after each.
    ops <- list()
    states <- list(current)
    state <- current
    for (k in 1:8) {
      kind <- sample(c("add", "add", "add", "remove", "compact"), 1)
      if (kind == "remove" && length(state) == 0) kind <- "add"
      if (kind == "add") {
        n <- sample(c(1, 5, 40, 150), 1)
        names <- sprintf("m%05d", made + seq_len(n))
        made <- made + n
        batch <- pool[sample.int(length(pool), n, TRUE)]
        names(batch) <- names
        dct_of[names] <- vapply(as.list(batch), `[[`, "", "dct")
        ops[[k]] <- list(kind = "add", batch = batch)
        state <- c(state, names)
      } else if (kind == "remove") {
        gone <- sample(state, min(length(state), sample(1:5, 1)))
        ops[[k]] <- list(kind = "remove", names = gone)
        state <- setdiff(state, gone)
      } else {
        ops[[k]] <- list(kind = "compact")
      }
      states[[k + 1]] <- state
    }
    log <- tempfile()
    job <- parallel::mcparallel({
      a <- open_archive(dir, writable = TRUE, wait = 5)
      for (k in seq_along(ops)) {
        op <- ops[[k]]
        if (op$kind == "add") archive_add(a, op$batch)
        if (op$kind == "remove") archive_remove(a, op$names)
        if (op$kind == "compact") archive_compact(a)
        cat(k, "\n", file = log, append = TRUE)
      }
      Sys.sleep(10)
    }, silent = TRUE)
    Sys.sleep(runif(1, 0, 0.06))
    tools::pskill(job$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(job, wait = TRUE))
    done <- if (file.exists(log)) length(readLines(log)) else 0
    cut <- c(cut, done)
    a <- open_archive(dir)
    expect_true(archive_verify(a))
    live <- names(a)
    live <- if (is.null(live)) character() else live[!is.na(live)]
    ok <- identical(live, states[[done + 1]]) || (done < length(ops) && identical(live, states[[done + 2]]))
    expect_true(ok, label = sprintf("seed %d, kill %d after %d changes: the archive's state", seed, trial, done))
    if (!ok) break
    if (length(live)) expect_identical(unname(vapply(as.list(a[]), `[[`, "", "dct")), unname(dct_of[live]))
    close(a)
    current <- live
  }
  # Kills came in the middle of the changes, not only after them all.
  expect_true(any(cut < 8), label = paste("changes finished before each kill:", paste(cut, collapse = " ")))
  if (nzchar(Sys.getenv("FERROLUNE_REPORT"))) message("archive crashes: changes before each kill ", paste(cut, collapse = " "))
  # The next writer removes what the killed ones left half written.
  close(open_archive(dir, writable = TRUE))
  expect_identical(grep("^tmp-", list.files(dir), value = TRUE), character())
  unlink(dir, recursive = TRUE)
})
