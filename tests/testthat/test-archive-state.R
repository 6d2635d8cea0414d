# The committed state an archive object reads, and what each change does
# to it: one outcome per add, retries refused, damage never copied, forked
# copies that only read, states reopened elsewhere by their generation.

# The offset of table t (0-based, as in the segment's header) of a segment
# file's bytes.
table_offset <- function(bytes, t) {
  at <- 72 + 24 * t
  sum(as.numeric(bytes[at + 1:8]) * 256^(0:7))
}

# Waits until another process has made `path`: FALSE once the process
# `pid` (when given) has ended without making it, or after ten minutes,
# which only a process that is stuck takes at any load.
wait_for_file <- function(path, pid = NULL) {
  start <- proc.time()[["elapsed"]]
  while (!file.exists(path)) {
    if (!is.null(pid) && !process_running(pid)) return(file.exists(path))
    if (proc.time()[["elapsed"]] - start > 600) return(FALSE)
    Sys.sleep(0.01)
  }
  TRUE
}

# A writable archive at a new directory holding the samples' first ten,
# and a forked child running `child(ready)` on it, once the child has made
# the file `ready`: the archive, the samples and the child's job.
archive_with_child <- function(child) {
  s <- signature_set(ferrolune_samples())
  dir <- archive_dir()
  a <- open_archive(dir, create = TRUE, writable = TRUE)
  archive_add(a, s[1:10])
  ready <- tempfile()
  job <- parallel::mcparallel(child(a, dir, s, ready), silent = TRUE)
  expect_true(wait_for_file(ready, job$pid))
  list(a = a, dir = dir, s = s, job = job)
}

flip_byte <- function(path, at) {
  b <- readBin(path, "raw", file.size(path))
  b[at + 1] <- xor(b[at + 1], as.raw(0x10))
  writeBin(b, path)
}

test_that("an add is refused, whole, when live members have its names; unless asked, or unnamed", {
  s <- signature_set(ferrolune_samples())
  a <- archive_of(s, c(10, 8))
  err <- expect_error(archive_add(a, s[c(3, 17, 1)]), class = "ferrolune_archive_present")
  expect_match(conditionMessage(err), names(s)[3], fixed = TRUE)
  expect_match(conditionMessage(err), "position 17", fixed = TRUE)
  expect_equal(length(a), 18)
  expect_equal(archive_add(a, unname(s[3])), 19L)
  expect_equal(archive_add(a, s[3], existing = "add"), 20L)
  archive_remove(a, names(s)[5])
  expect_equal(archive_add(a, s[5]), 21L)  # only live members count
  expect_error(archive_add(a, s[6], existing = TRUE), class = "ferrolune_argument_error")
  close(a)
})

test_that("names that are not valid UTF-8 are refused at add; declared encodings are converted", {
  s <- signature_set(ferrolune_samples())[1:3]
  a <- open_archive(archive_dir(), create = TRUE, writable = TRUE)
  bad <- s
  names(bad)[2] <- "caf\xe9"  # no encoding declared, not UTF-8
  if (validUTF8(names(bad)[2])) skip("a single-byte locale")
  expect_error(archive_add(a, bad), class = "ferrolune_name_error")
  expect_equal(length(a), 0)
  latin <- "caf\xe9"
  Encoding(latin) <- "latin1"
  names(s)[2] <- latin
  archive_add(a, s)
  expect_identical(names(a)[2], enc2utf8(latin))
  expect_equal(archive_remove(a, latin), 1L)
  close(a)
})

test_that("a merge or compaction refuses damaged input naming the file; archive_repair() drops it", {
  s <- signature_set(ferrolune_samples())
  dir <- archive_dir()
  a <- open_archive(dir, create = TRUE, writable = TRUE)
  archive_add(a, s[1:10])
  seg <- list.files(dir, "^seg-", full.names = TRUE)
  flip_byte(seg, table_offset(readBin(seg, "raw", 2048), 0) + 3)  # a dct value
  err <- expect_error(archive_add(a, s[11:18]), class = "ferrolune_archive_damaged")
  expect_match(conditionMessage(err), basename(seg), fixed = TRUE)
  expect_match(conditionMessage(err), "archive_repair", fixed = TRUE)
  archive_remove(a, 2)  # a removal reads no member
  expect_error(archive_compact(a), basename(seg), class = "ferrolune_archive_damaged")
  expect_equal(length(open_archive(dir)), 10)
  dropped <- archive_repair(a)
  expect_length(dropped, 1)
  expect_match(dropped, paste0(basename(seg), ".*9 live members .*positions 1 to 10"))
  expect_equal(length(a), 0)
  expect_identical(archive_repair(a), character())
  archive_add(a, s)
  expect_true(archive_verify(a))
  # Damage in the index only: the members are kept, the index made again.
  close(a)
  seg <- max(list.files(dir, "^seg-", full.names = TRUE))
  flip_byte(seg, table_offset(readBin(seg, "raw", 2048), 13) + 5)  # index block 1 positions
  a <- open_archive(dir, writable = TRUE)
  dropped <- archive_repair(a)
  expect_match(dropped, "index .*no member dropped")
  expect_identical(a[], s)
  expect_true(archive_verify(open_archive(dir)))
  close(a)
})

test_that("a writable archive copied by fork() only reads in the child, and keeps no lock there", {
  skip_on_os("windows")
  go <- tempfile()
  fx <- archive_with_child(function(a, dir, s, ready) {
    refused <- tryCatch(archive_add(a, s[11:18]), error = function(e) class(e))
    out <- list(refused = refused, n = length(a), writable = summary(a)$writable)
    writeLines("ready", ready)
    wait_for_file(go)
    out
  })
  dir <- fx$dir
  job <- fx$job
  close(fx$a)
  # The child is still running: the lock went with the parent's close().
  b <- open_archive(dir, writable = TRUE)
  file.create(go)
  got <- parallel::mccollect(job)[[1]]
  expect_true("ferrolune_archive_read_only" %in% got$refused)
  expect_equal(got$n, 10)
  expect_false(got$writable)
  expect_equal(length(b), 10)
  expect_true(archive_verify(b))
  close(b)
})

test_that("an archive object reopens at the state it carries while a lease holds it, or says it is gone", {
  s <- signature_set(ferrolune_samples())
  dir <- archive_dir()
  w <- open_archive(dir, create = TRUE, writable = TRUE)
  archive_add(w, s[1:10])
  r <- open_archive(dir)
  g <- summary(r)$generation
  saved_w <- tempfile(fileext = ".rds")
  saveRDS(w, saved_w)  # a writer's object carries its state too
  archive_add(w, s[11:14])
  archive_remove(w, 1)
  archive_compact(w)  # three commits since r's: only r's lease keeps its state
  saved_r <- tempfile(fileext = ".rds")
  saveRDS(r, saved_r)
  worker <- readRDS(saved_r)
  expect_identical(worker[], s[1:10])
  expect_false(summary(worker)$writable)
  expect_identical(open_archive(dir, generation = g)[], s[1:10])
  expect_identical(readRDS(saved_w)[], s[1:10])
  expect_error(open_archive(dir, generation = g + 100), class = "ferrolune_archive_missing")
  expect_error(open_archive(dir, writable = TRUE, generation = g), class = "ferrolune_argument_error")
  close(worker)
  close(r)
  gc()  # the handles of the lines above let go of their leases
  archive_add(w, s[15:16])
  archive_add(w, s[17:18])
  expect_error(readRDS(saved_r)[], "is gone", class = "ferrolune_archive_gone")
  expect_error(open_archive(dir, generation = g), class = "ferrolune_archive_gone")
  close(w)
})

test_that("the lease of a reader killed without closing is passed over by the writer", {
  skip_on_os("windows")
  fx <- archive_with_child(function(a, dir, s, ready) {
    r <- open_archive(dir)
    writeLines("ready", ready)
    Sys.sleep(600)  # killed long before
  })
  s <- fx$s
  dir <- fx$dir
  w <- fx$a
  job <- fx$job
  g <- summary(w)$generation
  expect_length(list.files(dir, "^lease-"), 1)
  tools::pskill(job$pid, tools::SIGKILL)
  suppressWarnings(parallel::mccollect(job))  # it delivers no result
  archive_add(w, s[11:12])
  archive_add(w, s[13:14])
  expect_length(list.files(dir, "^lease-"), 0)
  expect_error(open_archive(dir, generation = g), class = "ferrolune_archive_gone")
  close(w)
})

test_that("open, refresh and damage: what is not ours is left alone, a failed refresh keeps the state", {
  s <- signature_set(ferrolune_samples())
  # create refuses a directory that is not empty and not an archive, and
  # leaves its files as they are.
  dir <- archive_dir()
  dir.create(dir)
  writeLines("theirs", file.path(dir, "tmp-theirs"))
  expect_error(open_archive(dir, create = TRUE, writable = TRUE), "not empty", class = "ferrolune_argument_error")
  expect_true(file.exists(file.path(dir, "tmp-theirs")))
  empty <- archive_dir()
  dir.create(empty)
  close(open_archive(empty, create = TRUE, writable = TRUE))
  # A refresh that fails keeps the state the reader had.
  dir <- archive_dir()
  w <- open_archive(dir, create = TRUE, writable = TRUE)
  archive_add(w, s[1:10])
  r <- open_archive(dir)
  archive_add(w, s[11:18])
  close(w)
  moved <- paste0(dir, "-moved")
  file.rename(dir, moved)
  expect_error(archive_refresh(r), class = "ferrolune_archive_missing")
  expect_identical(r[], s[1:10])
  file.rename(moved, dir)
  expect_equal(length(archive_refresh(r)), 18)
  close(r)
  # A segment missing from the newest state: readers open the state before
  # (naming it), a writer refuses.
  newest <- setdiff(list.files(dir, "^seg-"), list.files(dir, "^seg-")[1])
  expect_length(newest, 1)
  unlink(file.path(dir, newest))
  expect_warning(r <- open_archive(dir), newest, class = "ferrolune_archive_warning")
  expect_identical(r[], s[1:10])
  close(r)
  expect_error(open_archive(dir, writable = TRUE), paste0(newest, ".*missing"),
               class = "ferrolune_archive_damaged")
})
