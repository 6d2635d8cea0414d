# Uploads against a large archive built by bench/archive_1e8.R's build8
# (any size: ARCHIVE_1E8_CHUNK x ARCHIVE_1E8_CHUNKS), read-only: one row per
# R process, appending "row.key<TAB>value" lines to OUT.tsv and ending with
# "row.status<TAB>ok". The queries are build8's (WORK_DIR/q8.u8: planted
# sources with 0 to 2 bits flipped, 100 per chunk of the build), each
# with the byte descriptors of its source, so its planted copies also pass
# mw <= 0.25.
#
#   Rscript bench/archive_uploads.R ROW WORK_DIR OUT.tsv [ARCHIVE_DIR]
#
# ROW: upload1 (one upload per call within dct <= 8, 1 thread: the whole R
# call and the bare .Call it ends in, median of bench::mark over the first
# 50 queries in turn; the 10 nearest the same way; and the same whole call
# with the default threads), uploads1000 (the first 1000 queries in one
# call within c(dct = 8, mw = 0.25), 1 thread, best of 3). Both check their
# pairs against the brute force of bench/scan_codes.c (WORK_DIR/scan_codes
# over WORK_DIR/codes8.u8). ARCHIVE_DIR defaults to WORK_DIR/archive-1e8.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[[1]])), "common.R"))
args <- commandArgs(trailingOnly = TRUE)
row <- args[[1]]
work <- args[[2]]
out_file <- args[[3]]
dir <- if (length(args) >= 4) args[[4]] else file.path(work, "archive-1e8")
pool_n <- 1000L

record <- recorder(out_file, row)
now <- function() as.numeric(bench::hires_time())
load_avg <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
same <- function(ok) if (isTRUE(ok)) "yes" else "no"
wpath <- function(name) file.path(work, name)
read_raw <- function(name) readBin(wpath(name), "raw", n = file.size(wpath(name)))
read_i32 <- function(name) readBin(wpath(name), "integer", n = file.size(wpath(name)) / 4, size = 4, endian = "little")

# The first `count` queries as a set, and their codes written for the brute
# force.
queries <- function(count) {
  qc <- read_raw("q8.u8")
  count <- min(count, length(qc) %/% 8L)
  qc <- qc[seq_len(8L * count)]
  src <- read_i32("q8src.i32")[seq_len(count)]
  pool <- lapply(stats::setNames(names(widths), names(widths)), function(p) read_raw(paste0("pool_", p, ".u8")))
  bytes <- lapply(stats::setNames(names(widths), names(widths)), function(p) {
    w <- widths[[p]]
    pool[[p]][as.vector(outer(seq_len(w), (src %% pool_n) * w, `+`))]
  })
  writeBin(qc, wpath(sprintf("uploads%d.u8", count)))
  make_set(qc, bytes, sprintf("q%04d", seq_len(count)))
}
# The brute force's pairs within dct 8 of the queries, as keys.
brute <- function(count) {
  out <- wpath(sprintf("uploads%d.i32", count))
  stopifnot(system2(wpath("scan_codes"), c(wpath("codes8.u8"), wpath(sprintf("uploads%d.u8", count)), "8", out),
                    stdout = FALSE) == 0)
  f <- matrix(read_i32(basename(out)), ncol = 2, byrow = TRUE)
  f
}
key <- function(i, j) sort(as.numeric(i) * 1e9 + as.numeric(j))

rows <- list()

rows$upload1 <- function() {
  qs <- queries(50L)
  a <- open_archive(dir)
  record("members", length(a))
  record("segments", paste(format(summary(a)$segments, scientific = FALSE), collapse = " "))
  ns <- asNamespace("Ferrolune")
  ptr <- ns$archive_pointer(a)
  sigs <- lapply(seq_along(qs), function(k) qs[k])
  bare <- lapply(sigs, unclass)
  k <- 0L
  nxt <- function() {
    k <<- k %% length(sigs) + 1L
    k
  }
  for (s in sigs) near_duplicates(s, a, within = c(dct = 8), measures = character(), threads = 1L)  # warm
  record("load", load_avg())
  m <- bench::mark(
    whole = near_duplicates(sigs[[nxt()]], a, within = c(dct = 8), measures = character(), threads = 1L),
    bare = .Call(ns$FerroluneArchiveNearDuplicates, bare[[nxt()]], ptr, NULL, c(8, NA, NA, NA), integer(),
                 1L, 0L, 5e7, NULL),
    knn = nearest_videos(sigs[[nxt()]], a, k = 10, measures = character(), threads = 1L),
    default_threads = near_duplicates(sigs[[nxt()]], a, within = c(dct = 8), measures = character()),
    check = FALSE, min_iterations = 1000, time_unit = "s")
  med <- stats::setNames(as.numeric(m$median), as.character(m$expression))
  record("whole_seconds", med[["whole"]])
  record("bare_seconds", med[["bare"]])
  record("knn_seconds", med[["knn"]])
  record("default_threads_seconds", med[["default_threads"]])
  record("default_threads", ferrolune_threads())
  record("load_after", load_avg())
  found <- do.call(rbind, lapply(seq_along(sigs), function(k) {
    p <- near_duplicates(sigs[[k]], a, within = c(dct = 8), measures = character(), threads = 1L)
    data.frame(i = rep(k - 1L, nrow(p)), j = p$j - 1L)
  }))
  f <- brute(length(qs))
  record("pairs", nrow(found))
  record("same_pairs", same(identical(key(found$i, found$j), key(f[, 1], f[, 2]))))
  close(a)
}

rows$uploads1000 <- function() {
  qs <- queries(1000L)
  a <- open_archive(dir)
  record("members", length(a))
  record("queries", length(qs))
  within <- c(dct = 8, mw = 0.25)
  near_duplicates(qs, a, within = within, threads = 1L)  # warm
  record("load", load_avg())
  best <- Inf
  for (r in 1:3) {
    t <- now()
    got <- near_duplicates(qs, a, within = within, threads = 1L)
    best <- min(best, now() - t)
  }
  record("seconds", best)
  record("load_after", load_avg())
  dct_only <- near_duplicates(qs, a, within = c(dct = 8), measures = "mw", threads = 1L)
  f <- brute(length(qs))
  ok <- identical(key(dct_only$i - 1, dct_only$j - 1), key(f[, 1], f[, 2])) &&
    identical(key(got$i, got$j), with(dct_only[dct_only$mw >= 0 & dct_only$mw <= 0.25, ], key(i, j)))
  record("pairs", nrow(got))
  record("dct_pairs", nrow(dct_only))
  record("same_pairs", same(ok))
  close(a)
}

fn <- rows[[row]]
if (is.null(fn)) stop("unknown row ", row)
fn()
record("status", "ok")
