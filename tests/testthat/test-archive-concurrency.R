# Readers searching while a writer adds and compacts each get the answer
# of one committed state; two writers never hold the archive at once.

test_that("readers searching while a writer commits see one committed state each time", {
  skip_on_os("windows")
  pool <- planted_signatures(300, seed = 61, named = FALSE)
  batches <- split(seq_along(pool), rep(1:12, each = 25))
  dir <- archive_dir()
  close(open_archive(dir, create = TRUE, writable = TRUE))
  # The writer waits (up to a minute a commit) until the reader has seen
  # its last commit, so that states are read mid-way however loaded the
  # machine; the reader never waits for the writer.
  seen_file <- tempfile()
  job <- parallel::mcparallel({
    a <- open_archive(dir, writable = TRUE)
    for (k in seq_along(batches)) {
      b <- pool[batches[[k]]]
      names(b) <- sprintf("b%02d_%02d", k, seq_along(b))
      archive_add(a, b)
      if (k %% 3 == 0) archive_compact(a)
      for (t in 1:3000) {
        got <- suppressWarnings(as.integer(tryCatch(readLines(seen_file), error = function(e) "0")))
        if (length(got) == 1 && !is.na(got) && got >= k) break
        Sys.sleep(0.02)
      }
    }
  }, silent = TRUE)
  # Each member of the pool finds itself (dct 0) in every state that holds
  # it: the names found tell which batches the state holds, always a run of
  # whole batches from the first.
  q <- pool[seq(1, 300, by = 5)]
  seen <- integer()
  r <- open_archive(dir)
  repeat {
    finished <- !is.null(parallel::mccollect(job, wait = FALSE))
    r <- archive_refresh(r)
    hits <- near_duplicates(q, r, within = c(dct = 0), measures = character())
    batch_of <- as.integer(substr(hits$y, 2, 3))
    held <- if (length(r)) max(as.integer(substr(names(r), 2, 3))) else 0L
    expect_identical(sort(unique(batch_of)), seq_len(held))
    expect_identical(length(r), 25L * held)
    seen <- c(seen, held)
    writeLines(as.character(held), paste0(seen_file, ".tmp"))
    file.rename(paste0(seen_file, ".tmp"), seen_file)
    if (finished) break
  }
  expect_identical(max(seen), 12L)
  # States were read mid-way, not only before and after.
  expect_gt(length(unique(seen)), 2)
  close(r)
})

test_that("a second writer is refused, in another process or this one, until the first is gone", {
  skip_on_os("windows")
  dir <- archive_dir()
  close(open_archive(dir, create = TRUE, writable = TRUE))
  ready <- tempfile()
  job <- parallel::mcparallel({
    a <- open_archive(dir, writable = TRUE)
    file.create(ready)
    Sys.sleep(600)  # killed below
  }, silent = TRUE)
  for (i in 1:30000) if (!file.exists(ready)) Sys.sleep(0.02)
  expect_true(file.exists(ready))
  expect_error(open_archive(dir, writable = TRUE), "another writer \\(process [0-9]+\\)",
               class = "ferrolune_archive_locked")
  expect_error(open_archive(dir, writable = TRUE, wait = 0.2), "waited 0.2 s", class = "ferrolune_archive_locked")
  r <- open_archive(dir)  # readers never wait
  expect_identical(length(r), 0L)
  tools::pskill(job$pid, tools::SIGKILL)
  suppressWarnings(parallel::mccollect(job, wait = TRUE))
  # The killed writer's lock goes with its process, which the system may
  # close a moment after its pipe (what mccollect() waits for).
  w <- open_archive(dir, writable = TRUE, wait = 60)
  expect_error(open_archive(dir, writable = TRUE), class = "ferrolune_archive_locked")
  close(w)
  close(open_archive(dir, writable = TRUE))
})
