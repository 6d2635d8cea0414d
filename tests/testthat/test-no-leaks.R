# Nothing is held after a failing call: every kind of failure, on fresh large
# arguments, many times over, and R's memory is back where it started.

# Each maker returns a fresh failing call: large vectors that the call coerces
# or converts are already held when it fails.
leak_failing_calls <- function(n) {
  big <- function() as.double(seq_len(n))
  list(
    "index out of bounds" = function() video_distance(list(mw = big(), hstrada = big(), dct = "f"), sig()),
    "not compatible" = function() video_distance(sig(), sig(mw = big(), hstrada = big(), rd = "x")),
    "expecting a string" = function() video_distance(sig(mw = big(), hstrada = big(), rd = big(), dct = 1), sig()),
    "expecting a single value" = function() video_distance(sig(mw = big()), sig(rd = big(), dct = c("a", "b"))),
    "as.list error" = function() video_distance(sig(mw = big()), structure(n, class = "leak_big_fails")),
    "as.list non-list" = function() video_distance(structure(n, class = "leak_big_nonlist"), sig()),
    "as.list forces a failing binding" = function() {
      e <- list2env(sig(mw = big()))
      makeActiveBinding("rd", function() stop("no"), e)
      video_distance(sig(), e)
    },
    "interrupt in as.list" = function() video_distance(structure(n, class = "leak_big_interrupts"), sig()),
    "allocation failure in as.list" = function() video_distance(sig(hstrada = big()), structure(1, class = "leak_huge_alloc")),
    "warn = 2: coercion" = function() video_distance(sig(), sig(mw = big(), hstrada = big(), rd = c(big(), 1e10))),
    "warn = 2: as.list warning" = function() video_distance(structure(n, class = "leak_big_warns"), sig()),
    "pairlist read then dct fails" = function() video_distance(as.pairlist(sig(hstrada = big())), sig(dct = NULL))
  )
}

registerS3method("as.list", "leak_big_fails", function(x, ...) {
  y <- numeric(x)
  stop("no")
})
registerS3method("as.list", "leak_big_nonlist", function(x, ...) seq_len(x) + 0L)
registerS3method("as.list", "leak_big_interrupts", function(x, ...) {
  y <- numeric(x)
  signalCondition(structure(list(message = "", call = NULL), class = c("interrupt", "condition")))
  sig()
})
registerS3method("as.list", "leak_huge_alloc", function(x, ...) as.list(numeric(2^52)))
registerS3method("as.list", "leak_big_warns", function(x, ...) {
  warning("w")
  c(sig(mw = as.double(seq_len(x))), list(payload = numeric(x)))
})

# Mb in use (cons cells and vector heap) and cons cells, after a full gc.
leak_memory <- function() {
  g <- gc(full = TRUE)
  c(mb = sum(g[, 2]), ncells = g[1, 1])
}

test_that("failing calls of every kind on fresh large arguments leave R's memory where it was", {
  calls <- leak_failing_calls(1e5)
  made <- 0L
  run_all <- function(times) {
    old <- options(warn = 2)
    on.exit(options(old))
    for (i in seq_len(times)) {
      for (kind in names(calls)) {
        got <- tryCatch(calls[[kind]](), error = function(e) "error", interrupt = function(i) "interrupt")
        if (!identical(got, "error") && !identical(got, "interrupt")) stop("call did not fail: ", kind)
        made <<- made + 1L
      }
    }
  }
  # Warm up: one-time allocations (R compiling each closure on its second
  # call, run_all() and leak_memory() included) are not leaks.
  for (i in 1:3) run_all(1)
  for (i in 1:2) leak_memory()
  before <- leak_memory()
  rounds <- as.integer(Sys.getenv("FERROLUNE_LEAK_ROUNDS", "60"))
  run_all(rounds)
  after <- leak_memory()
  # One large vector held per call would be 0.4 Mb each time. One preserved
  # object per call, however small, adds a cons cell to R's precious list for
  # each of the calls (720 by default); a few cells come and go with R's own
  # caches.
  expect_lt(after[["mb"]] - before[["mb"]], 1)
  expect_lt(after[["ncells"]] - before[["ncells"]], min(40, 8 * rounds))
  if (nzchar(Sys.getenv("FERROLUNE_REPORT"))) {
    message(sprintf("no-leaks: %d failing calls; %.1f Mb / %d cons cells in use before, %.1f Mb / %d after",
                    made, before[["mb"]], before[["ncells"]], after[["mb"]], after[["ncells"]]))
  }
  # And R goes on working.
  expect_identical(video_distance(sig(), sig()), c(0, 0, 0, 0, 0))
})

test_that("nothing is held once a large result is dropped, whichever call made it", {
  # 2000 signatures of 4 kB each: every result below is 8 to 32 MB.
  sigs <- lapply(1:2000, function(i) sig(mw = 1:16, rd = rep(i %% 256L, 4000L), hstrada = 1:16))
  s <- signature_set(sigs)
  calls <- list(
    "video_distances(format = \"long\")" = function() {
      video_distances(s, s, "dct", format = "long", within = c(dct = 0))
    },
    "video_distances()" = function() video_distances(s, s, "dct"),
    "video_dist()" = function() video_dist(s, c("dct", "mw")),
    "signature_set()" = function() signature_set(sigs),
    "[" = function() s[rev(seq_along(s))],
    "c()" = function() c(s, s),
    "as.list()" = function() as.list(s),
    "[<-" = function() { t <- s; t[1:1000] <- s[1001:2000]; t }
  )
  for (name in names(calls)) {
    r <- calls[[name]]()  # warm up: R's own one-time allocations
    rm(r)
    small <- signature_set(list(sig()))  # a small call after it, a clean start
    before <- leak_memory()
    r <- calls[[name]]()
    size <- as.numeric(object.size(r)) / 2^20
    rm(r)
    after <- leak_memory()
    expect_gt(size, 4)
    expect_lt(after[["mb"]] - before[["mb"]], 1, label = name)
  }
})

# The entry points that take many signatures: sets and their methods, the
# batch comparisons, file reading. Each maker returns a fresh failing call
# on large arguments (the members read and the bytes packed before the
# failure are already held when it comes). Functions that main does not
# have yet are left out of the list, found by name.
leak_set_calls <- function(n) {
  ns <- asNamespace("Ferrolune")
  has <- function(f) exists(f, envir = ns, inherits = FALSE)
  member <- function(i) list(dct = sprintf("%x", i), mw = (i + 0:71) %% 256L, rd = (i * 3L + 0:199) %% 256L,
                             hstrada = 0:127)
  # Built once: what a call holds when it fails is what it made of them.
  all_members <- lapply(seq_len(n), member)
  members <- function(k = n) all_members[seq_len(k)]
  file_dir <- file.path(tempdir(), "leaks")
  dir.create(file_dir, showWarnings = FALSE)
  calls <- list(
    "set: the last member fails" = function() signature_set(c(members(), list(list(dct = 1)))),
    "set: interrupt in the last member's as.list" = function() {
      signature_set(c(members(), list(structure(n, class = "leak_big_interrupts"))))
    },
    "set: warn = 2 in the last member" = function() signature_set(c(members(), list(sig(mw = 1e10)))),
    "distances: y fails after x was read" = function() video_distances(members(), list(list(dct = 1))),
    "distances: bad threads after both sets" = function() video_distances(members(), members(2), threads = -1),
    "dist: bad measures" = function() video_dist(members(), measures = "nope"),
    "subset out of range" = function() signature_set(members())[n + 1],
    "c() with a failing member" = function() c(signature_set(members()), list(member(1), list(dct = 2))),
    "read: a bad byte on the last line" = function() {
      f <- file.path(file_dir, "bad.tsv")
      lines <- readLines(system.file("extdata", "samples.tsv", package = "Ferrolune"))
      writeLines(c(lines, rep(lines[-1], n / 200), sub("\t([0-9]+) ", "\t\\1 zz ", lines[2])), f)
      read_signatures(f)
    },
    "read: no such file" = function() read_signatures(file.path(file_dir, "none.tsv"))
  )
  if (has("near_duplicates")) {
    calls[["search: max_pairs refused"]] <- function() {
      near_duplicates(signature_set(members(n %/% 50)), within = c(dct = 64), max_pairs = 100)
    }
    calls[["search: bad limit after reading"]] <- function() near_duplicates(members(), within = c(dct = NA_real_))
  }
  if (has("nearest_videos")) {
    calls[["nearest: bad k after reading"]] <- function() nearest_videos(members(), members(), k = -1)
  }
  if (has("write_signatures")) {
    calls[["write: to a missing directory"]] <- function() {
      write_signatures(signature_set(members()), file.path(file_dir, "no", "such", "dir", "x.tsv"))
    }
  }
  if (has("duplicate_groups")) {
    calls[["groups: pairs with other limits"]] <- function() {
      duplicate_groups(near_duplicates(members(n %/% 50), within = c(dct = 64)), within = c(dct = 8))
    }
    calls[["plot: groups with a bad `most`, then `which`"]] <- function() {
      g <- duplicate_groups(members(), within = c(dct = 0))
      if (inherits(try(plot(g, most = 0), silent = TRUE), "try-error")) plot(g, which = 0)
    }
  }
  if (has("open_archive")) {
    # Made once: a writable archive of the members, a read-only view of it,
    # a copy with a byte of its descriptors flipped (found by verify, or
    # refused at open), and a reader of a copy since deleted.
    a <- open_archive(file.path(file_dir, "archive"), create = TRUE, writable = TRUE)
    if (!length(a)) archive_add(a, members())
    reader <- open_archive(a$path)
    damaged <- file.path(file_dir, "damaged")
    unlink(damaged, recursive = TRUE)
    dir.create(damaged)
    file.copy(list.files(a$path, full.names = TRUE), damaged)
    seg <- list.files(damaged, "^seg-", full.names = TRUE)[[1]]
    bytes <- readBin(seg, "raw", file.size(seg))
    at <- length(bytes) %/% 2
    bytes[at] <- xor(bytes[at], as.raw(0x10))
    writeBin(bytes, seg)
    gone_dir <- file.path(file_dir, "gone")
    unlink(gone_dir, recursive = TRUE)
    dir.create(gone_dir)
    file.copy(list.files(a$path, full.names = TRUE), gone_dir)
    gone <- open_archive(gone_dir)
    unlink(gone_dir, recursive = TRUE)
    calls[["archive: add, the last member fails"]] <- function() archive_add(a, c(members(), list(list(dct = 1))))
    calls[["archive: remove past the end"]] <- function() archive_remove(a, c(seq_len(n), n + 1))
    calls[["archive: compact a read-only archive"]] <- function() archive_compact(reader)
    calls[["archive: search with a bad limit after reading"]] <- function() {
      near_duplicates(members(), reader, within = c(dct = NA_real_))
    }
    calls[["archive: open or verify a damaged one"]] <- function() archive_verify(open_archive(damaged))
    calls[["archive: refresh one whose directory is gone"]] <- function() archive_refresh(gone)
  }
  calls
}

# Bytes malloc has handed out and not had back, in Mb, after full gcs: the
# C++ side's buffers as well as R's heap (R takes its vectors from malloc).
# glibc's mallinfo2() counts every arena, the threads' included; it is
# reached through a small library built here, and NA where it cannot be
# (no compiler, another C library).
leak_malloc_lib <- local({
  lib <- NULL
  function() {
    if (is.null(lib)) {
      lib <<- NA_character_
      dir <- tempfile("mallinfo")
      dir.create(dir)
      src <- file.path(dir, "mallinfo.c")
      writeLines(c("#include <malloc.h>", "#include <Rinternals.h>",
                   "SEXP ferrolune_test_malloc_in_use(void) {",
                   "  struct mallinfo2 m = mallinfo2();",
                   "  return Rf_ScalarReal((double) m.uordblks + (double) m.hblkhd);",
                   "}"), src)
      so <- file.path(dir, paste0("mallinfo", .Platform$dynlib.ext))
      status <- suppressWarnings(system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(so), shQuote(src)),
                                         stdout = FALSE, stderr = FALSE))
      if (identical(status, 0L) && file.exists(so)) lib <<- so
    }
    lib
  }
})
leak_malloc_mb <- function() {
  so <- leak_malloc_lib()
  if (is.na(so)) return(NA_real_)
  if (!is.loaded("ferrolune_test_malloc_in_use")) dyn.load(so)
  # R hands back the pages of its small vectors a part at each full gc.
  for (k in 1:10) gc(full = TRUE)
  .Call("ferrolune_test_malloc_in_use") / 2^20
}

test_that("failing set, search and file calls on large inputs leave memory where it was", {
  calls <- leak_set_calls(2e4)
  made <- 0L
  run_all <- function(times, kinds = names(calls)) {
    old <- options(warn = 2)
    on.exit(options(old))
    for (i in seq_len(times)) {
      for (kind in kinds) {
        got <- tryCatch(calls[[kind]](), error = function(e) "error", interrupt = function(i) "interrupt")
        if (!identical(got, "error") && !identical(got, "interrupt")) stop("call did not fail: ", kind)
        made <<- made + 1L
      }
    }
  }
  for (i in 1:3) run_all(1)
  for (i in 1:2) c(leak_memory(), leak_malloc_mb())
  rounds <- as.integer(Sys.getenv("FERROLUNE_LEAK_SET_ROUNDS", "4"))
  before <- leak_memory()
  run_all(rounds)
  after <- leak_memory()
  expect_lt(after[["mb"]] - before[["mb"]], 1)
  expect_lt(after[["ncells"]] - before[["ncells"]], 40)
  # What malloc holds, the C++ side's buffers included, for the calls whose
  # work is native: R's file reading moves it by a Mb or so by itself (its
  # small vectors' pages come back over later gcs). The packed dct values
  # alone of the 2e4 members (0.16 Mb) left behind by one kind of call
  # would add 0.6 Mb.
  native <- grep("^read:", names(calls), value = TRUE, invert = TRUE)
  malloc_before <- leak_malloc_mb()
  run_all(rounds, native)
  malloc_after <- leak_malloc_mb()
  if (!is.na(malloc_before)) expect_lt(malloc_after - malloc_before, 0.5)
  if (nzchar(Sys.getenv("FERROLUNE_REPORT"))) {
    message(sprintf(paste("no-leaks (sets, search, files): %d failing calls of %d kinds; R %.2f Mb / %d cells",
                          "before, %.2f Mb / %d after; malloc %.2f Mb before, %.2f Mb after (native kinds)"),
                    made, length(calls), before[["mb"]], before[["ncells"]], after[["mb"]], after[["ncells"]],
                    malloc_before, malloc_after))
  }
  expect_identical(video_distances(sig(), sig(), "dct")$dct, matrix(0, 1, 1))
})

# An interrupt in the middle of a threaded run, in a child R session that
# measures its own memory (R's heap and malloc's): after gc() it is back
# where it was before the call, and the session goes on working. The run would last minutes (4.5
# million pairs of 200-byte digests); SIGINT comes once it has done a second
# and a half of work.
test_that("an interrupt in the middle of a threaded comparison or search leaves nothing held", {
  skip_on_cran()
  skip_if(.Platform$OS.type != "unix", "sends SIGINT")
  skip_if_not(has_proc_stat(), "no /proc to read a process's CPU time from")
  lines <- c(
    "threads <- as.integer(args[[4]])",
    "set.seed(1)",
    "s <- signature_set(replicate(3000, list(dct = 'ff', mw = 1:72, rd = sample(256, 200, TRUE),",
    "                                        hstrada = 1:128), simplify = FALSE))",
    "run <- switch(args[[5]],",
    "  dist = function(x) video_dist(x, 'rd', threads = threads),",
    "  distances = function(x) video_distances(x, x, 'rd', threads = threads),",
    "  search = function(x) near_duplicates(x, within = c(dct = 64, rd = 0.01), threads = threads))",
    "mem <- function() { for (i in 1:2) g <- gc(full = TRUE); sum(g[, 2]) }",
    "so <- args[[6]]",
    "if (!is.na(so) && nzchar(so)) dyn.load(so)",
    "malloc_mb <- function() if (is.na(so) || !nzchar(so)) NA else { for (k in 1:10) gc(full = TRUE); .Call('ferrolune_test_malloc_in_use') / 2^20 }",
    "invisible(run(s[1:30]))  # the same call, small: one-time allocations happen here",
    "before <- mem(); malloc_before <- malloc_mb()",
    "writeLines(as.character(Sys.getpid()), args[[1]])",
    "r <- tryCatch(run(s), interrupt = function(i) 'interrupted')",
    "after <- mem(); malloc_after <- malloc_mb()",
    "rd12 <- video_distance(s[[1]], s[[2]])[3]",
    "again <- switch(args[[5]], dist = identical(run(s[1:3])$rd[1], rd12),",
    "  distances = identical(run(s[1:3])$rd[1, 2], rd12),",
    "  search = identical(run(s[c(1, 2, 1)])[['rd']], 0))  # only the copy is that close",
    "cat(sprintf('verdict %s %s %.3f %.3f %.3f %.3f\\n', if (identical(r, 'interrupted')) 'interrupted' else 'finished',",
    "            again, before, after, malloc_before, malloc_after))")
  kinds <- c("dist", "distances")
  if (exists("near_duplicates", envir = asNamespace("Ferrolune"), inherits = FALSE)) kinds <- c(kinds, "search")
  # All children at once: each gets its own SIGINT.
  runs <- expand.grid(threads = c(1, 4), kind = kinds, stringsAsFactors = FALSE)
  runs$label <- sprintf("%s, %d threads", runs$kind, runs$threads)
  so <- if (is.na(leak_malloc_lib())) "" else leak_malloc_lib()
  got <- interrupted_children(lines, runs = lapply(seq_len(nrow(runs)), function(r) c(runs$threads[r], runs$kind[r], so)),
                              work = 1.5)
  report <- character()
  for (r in seq_len(nrow(runs))) {
    label <- runs$label[r]
    v <- got[[r]]$words
    if (length(v) != 6) {
      fail(paste(label, got[[r]]$output, sep = "\n"))
      next
    }
    expect_identical(v[1:2], c("interrupted", "TRUE"), label = label)
    mb <- as.numeric(v[3:6])
    expect_lt(mb[2] - mb[1], 1, label = paste(label, "R heap after - before"))
    if (!is.na(mb[3])) expect_lt(mb[4] - mb[3], 1, label = paste(label, "malloc after - before"))
    report <- c(report, sprintf("%s: R %.2f -> %.2f Mb, malloc %.2f -> %.2f Mb", label, mb[1], mb[2], mb[3], mb[4]))
  }
  if (nzchar(Sys.getenv("FERROLUNE_REPORT"))) message("no-leaks (interrupts): ", paste(report, collapse = "; "))
})
