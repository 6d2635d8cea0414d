# Ferrolune's side of the archive benchmarks (bench/steps/50-archive.sh):
# one row per R process, appending "row.key<TAB>value" lines to OUT.tsv and
# ending with "row.status<TAB>ok"; answers are compared with what FAISS
# found (bench/archive_faiss.py, in WORK_DIR).
#
#   Rscript bench/archive.R ROW COLLECTION_DIR WORK_DIR OUT.tsv
#
# ROW: build (the archive of 1e6), range1, lean1, batch1000, knn10, build7
# (the archive of 1e7), open7, add7.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[[1]])), "common.R"))
args <- commandArgs(trailingOnly = TRUE)
row <- args[[1]]
coll <- args[[2]]
work <- args[[3]]
out_file <- args[[4]]
a6_dir <- file.path(work, "archive-1e6")
a7_dir <- file.path(work, "archive-1e7")

record <- recorder(out_file, row)
rss <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", grep("^VmRSS:", s, value = TRUE))) * 1024
}
same <- function(ok) if (isTRUE(ok)) "yes" else "no"
keys <- function(a, b, n) sort(as.numeric(a) * n + as.numeric(b))

bytes6 <- function() list(mw = read_file("mw.u8"), rd = read_file("rd.u8"), hstrada = read_file("hstrada.u8"))
load_set <- function() {
  dct <- read_file("dct.u8")
  make_set(dct, bytes6(), sprintf("video_%07d", seq_len(length(dct) %/% 8L)))
}

rows <- list()

rows$build <- function() {
  s <- load_set()
  unlink(a6_dir, recursive = TRUE)
  a <- open_archive(a6_dir, create = TRUE, writable = TRUE)
  t <- now()
  archive_add(a, s)
  record("add_seconds", now() - t)
  seg <- newest_segment(a6_dir)
  record("segment_bytes", file.size(seg))
  record("cp_seconds", cp_seconds(seg, file.path(work, "cp-copy")))
  close(a)
}

# One query within dct <= 8, as a new upload would come (a signature, read
# in the call), 1 thread, whole R call.
rows$range1 <- function() {
  dct <- read_file("dct.u8")
  bytes <- bytes6()
  q <- read_file("queries.i32", "integer", 4L)
  sigs <- lapply(q + 1L, function(i) column_signature(dct, bytes, i))
  rm(dct, bytes)
  a <- open_archive(a6_dir)
  sec <- best_per_call(sigs, function(s) near_duplicates(s, a, within = c(dct = 8), measures = character(),
                                                          threads = 1L))
  record("seconds", sec)
  found <- do.call(rbind, lapply(seq_along(sigs), function(k) {
    p <- near_duplicates(sigs[[k]], a, within = c(dct = 8), measures = character())
    data.frame(k = rep(k - 1L, nrow(p)), j = p$j - 1L)
  }))
  f <- matrix(read_work("range1.i32"), ncol = 2, byrow = TRUE)
  record("same_pairs", same(identical(keys(found$k, found$j, 1e7), keys(f[, 1], f[, 2], 1e7))))
  record("pairs", nrow(found))
}

# One upload within dct <= 8 against the archive of 1e6, as the daily job
# makes it: the whole R call (a signature as read, checked, searched, its
# pairs as a data frame) and the bare .Call it ends in (the set prepared
# and the archive opened beforehand), each the median of bench::mark, 1
# thread; the 10 nearest the same way.
rows$lean1 <- function() {
  dct <- read_file("dct.u8")
  bytes <- bytes6()
  q <- read_file("queries.i32", "integer", 4L)
  sig <- column_signature(dct, bytes, q[[1]] + 1L)
  rm(dct, bytes)
  a <- open_archive(a6_dir)
  ns <- asNamespace("Ferrolune")
  set <- unclass(signature_set(list(sig)))
  ptr <- ns$archive_pointer(a)
  m <- bench::mark(
    whole = near_duplicates(sig, a, within = c(dct = 8), measures = character(), threads = 1L),
    bare = .Call(ns$FerroluneArchiveNearDuplicates, set, ptr, NULL, c(8, NA, NA, NA), integer(), 1L,
                 0L, 5e7, NULL),
    knn = nearest_videos(sig, a, k = 10, measures = character(), threads = 1L),
    check = FALSE, min_iterations = 2000, time_unit = "s")
  med <- stats::setNames(as.numeric(m$median), as.character(m$expression))
  record("whole_seconds", med[["whole"]])
  record("bare_seconds", med[["bare"]])
  record("knn_seconds", med[["knn"]])
  p <- near_duplicates(sig, a, within = c(dct = 8), measures = character())
  f <- matrix(read_work("range1.i32"), ncol = 2, byrow = TRUE)
  record("same_pairs", same(identical(sort(p$j - 1L), sort(f[f[, 1] == 0, 2]))))
}

rows$batch1000 <- function() {
  s <- load_set()
  q1000 <- read_work("q1000.i32") + 1L
  qs <- s[q1000]
  rm(s)
  a <- open_archive(a6_dir)
  near_duplicates(qs, a, within = c(dct = 8, mw = 0.25), threads = 1L)  # warm
  sec <- best_of(function() near_duplicates(qs, a, within = c(dct = 8, mw = 0.25), threads = 1L))
  record("seconds", sec)
  got <- near_duplicates(qs, a, within = c(dct = 8, mw = 0.25), threads = 1L)
  dct_only <- near_duplicates(qs, a, within = c(dct = 8), measures = "mw")
  f <- matrix(read_work("range1000.i32"), ncol = 2, byrow = TRUE)
  ok <- identical(keys(dct_only$i - 1, dct_only$j - 1, 1e7), keys(f[, 1], f[, 2], 1e7)) &&
    identical(keys(got$i, got$j, 1e7), with(dct_only[dct_only$mw >= 0 & dct_only$mw <= 0.25, ], keys(i, j, 1e7)))
  record("same_pairs", same(ok))
  record("pairs", nrow(got))
}

rows$knn10 <- function() {
  dct <- read_file("dct.u8")
  bytes <- bytes6()
  q <- read_file("queries.i32", "integer", 4L)
  planted <- lapply(q + 1L, function(i) column_signature(dct, bytes, i))
  rc <- readBin(file.path(work, "knn_random.u8"), "raw", 400)
  random <- lapply(seq_len(50), function(k) {
    s <- planted[[k]]
    s$dct <- paste0("0x", paste(hexbyte[as.integer(rc[(k - 1L) * 8L + 8:1]) + 1L], collapse = ""))
    s
  })
  rm(dct, bytes)
  a <- open_archive(a6_dir)
  for (kind in c("planted", "random")) {
    sigs <- if (kind == "planted") planted else random
    sec <- best_per_call(sigs, function(s) nearest_videos(s, a, k = 10, measures = character(), threads = 1L))
    record(paste0(kind, "_seconds"), sec)
    d <- matrix(read_work(paste0("knn_", kind, "_d.i32")), ncol = 10, byrow = TRUE)
    ok <- all(vapply(seq_along(sigs), function(k) {
      identical(as.integer(nearest_videos(sigs[[k]], a, k = 10, measures = character())$dct), d[k, ])
    }, TRUE))
    record(paste0(kind, "_same"), same(ok))
  }
}

# The archive of 1e7: the 1e7 dct values, each with the byte descriptors of
# a member of the 1e6 set (cycled), in one add.
rows$build7 <- function() {
  dct7 <- read_file("dct7.u8")
  n7 <- length(dct7) %/% 8L
  b6 <- bytes6()
  n6 <- length(b6$mw) %/% 72L
  reps <- ceiling(n7 / n6)
  bytes <- lapply(names(widths), function(p) rep(b6[[p]], reps)[seq_len(n7 * widths[[p]])])
  names(bytes) <- names(widths)
  rm(b6)
  s <- make_set(dct7, bytes, sprintf("v7_%08d", seq_len(n7)))
  rm(bytes, dct7)
  unlink(a7_dir, recursive = TRUE)
  a <- open_archive(a7_dir, create = TRUE, writable = TRUE)
  t <- now()
  archive_add(a, s)
  record("add_seconds", now() - t)
  record("bytes", summary(a)$bytes)
  close(a)
}

rows$open7 <- function() {
  q <- read_file("queries.i32", "integer", 4L)
  dct <- read_file("dct.u8")
  sig <- column_signature(dct, bytes6(), q[[1]] + 1L)
  rm(dct)
  gc()
  before <- rss()
  t <- now()
  a <- open_archive(a7_dir)
  record("first_open_seconds", now() - t)
  t <- now()
  near_duplicates(sig, a, within = c(dct = 8), measures = character())
  record("first_query_seconds", now() - t)
  record("rss_after_open_bytes", rss() - before)
  close(a)
  record("open_seconds", best_of(function() close(open_archive(a7_dir)), 5))
  # The first query after each open (the files still in the page cache).
  first <- Inf
  for (r in 1:5) {
    b <- open_archive(a7_dir)
    t <- now()
    near_duplicates(sig, b, within = c(dct = 8), measures = character())
    first <- min(first, now() - t)
    close(b)
  }
  record("query_after_open_seconds", first)
}

rows$add7 <- function() {
  s <- load_set()
  a <- open_archive(a7_dir, writable = TRUE)
  names(s) <- sprintf("added_%07d", seq_along(s))
  t <- now()
  archive_add(a, s)
  record("add_seconds", now() - t)
  seg <- newest_segment(a7_dir)
  record("segment_bytes", file.size(seg))
  record("segments", length(summary(a)$segments))
  record("cp_seconds", cp_seconds(seg, file.path(work, "cp-copy")))
  close(a)
}

fn <- rows[[row]]
if (is.null(fn)) stop("unknown row ", row)
fn()
record("status", "ok")
