# The rows of the archive of 1e8 (bench/steps/50-archive.sh, with
# ARCHIVE_1E8=1 and enough disk): one row per R process, appending
# "row.key<TAB>value" lines to OUT.tsv and ending with "row.status<TAB>ok".
#
#   Rscript bench/archive_1e8.R ROW WORK_DIR OUT.tsv
#
# ROW: build8 (generate 1e8 signatures and add them to WORK_DIR/archive-1e8
# in 10 adds of 1e7), search8 (1000 queries within c(dct = 8, mw = 0.25),
# 15 threads, cold page cache then warm), join8 (the self-join within
# dct <= 6, 15 threads).
#
# The signatures are generated: random dct codes, with 100 planted groups in
# each 1e7 (a source and 5 copies, each with 0 to 4 of its 64 bits flipped);
# the byte descriptors of member g (0-based) are those of member g %% 1000 of
# a pool of 1000 random ones, and the copies of a source sit at positions
# that share its pool member, so a planted copy also passes mw <= 0.25. The
# 1000 queries are the sources with 0 to 2 bits flipped. The codes of the
# whole archive are written to WORK_DIR/codes8.u8 for the brute force
# (bench/scan_codes.c) and for FAISS (bench/archive_faiss_1e8.py).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[[1]])), "common.R"))
args <- commandArgs(trailingOnly = TRUE)
row <- args[[1]]
work <- args[[2]]
out_file <- args[[3]]
threads <- as.integer(Sys.getenv("ARCHIVE_1E8_THREADS", "15"))
a8_dir <- Sys.getenv("ARCHIVE_1E8_DIR", file.path(work, "archive-1e8"))
chunk <- as.integer(Sys.getenv("ARCHIVE_1E8_CHUNK", "10000000"))
chunks <- as.integer(Sys.getenv("ARCHIVE_1E8_CHUNKS", "10"))
pool_n <- 1000L
scan <- file.path(work, "scan_codes")

record <- recorder(out_file, row)
now <- function() as.numeric(bench::hires_time())
proc_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", grep(paste0("^", field, ":"), s, value = TRUE))) * 1024
}
load_avg <- function() paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
same <- function(ok) if (isTRUE(ok)) "yes" else "no"
wpath <- function(name) file.path(work, name)
read_raw <- function(name) readBin(wpath(name), "raw", n = file.size(wpath(name)))
read_i32 <- function(name) readBin(wpath(name), "integer", n = file.size(wpath(name)) / 4, size = 4, endian = "little")
write_i32 <- function(x, name) writeBin(as.integer(x), wpath(name), size = 4, endian = "little")

# Flip `nflip[k]` distinct random bits of code k (codes: 8 raw bytes each).
flip_bits <- function(codes, nflip) {
  for (k in which(nflip > 0)) {
    b <- sample.int(64L, nflip[[k]]) - 1L
    at <- (k - 1L) * 8L + b %/% 8L + 1L
    codes[at] <- as.raw(bitwXor(as.integer(codes[at]), bitwShiftL(1L, b %% 8L)))
  }
  codes
}
pool_bytes <- function() lapply(stats::setNames(names(widths), names(widths)), function(p) read_raw(paste0("pool_", p, ".u8")))
drop_caches <- function() {
  system("sync")
  ok <- tryCatch({
    cat("3\n", file = "/proc/sys/vm/drop_caches")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  ok
}
query_set <- function() {
  qc <- read_raw("q8.u8")
  nq <- length(qc) %/% 8L
  pool <- pool_bytes()
  src <- read_i32("q8src.i32")
  pm <- src %% pool_n
  bytes <- lapply(stats::setNames(names(widths), names(widths)), function(p) {
    w <- widths[[p]]
    pool[[p]][as.vector(outer(seq_len(w), pm * w, `+`))]
  })
  make_set(qc, bytes, sprintf("q%04d", seq_len(nq)))
}

rows <- list()

rows$build8 <- function() {
  set.seed(20261224)
  pool <- lapply(widths, function(w) as.raw(sample.int(256L, pool_n * w, replace = TRUE) - 1L))
  for (p in names(widths)) writeBin(pool[[p]], wpath(paste0("pool_", p, ".u8")))
  unlink(c(a8_dir, wpath("codes8.u8")), recursive = TRUE)
  a <- open_archive(a8_dir, create = TRUE, writable = TRUE)
  codes_con <- file(wpath("codes8.u8"), "wb")
  qcodes <- list()
  qsrc <- list()
  gen <- 0
  add <- 0
  # Bytes this process wrote (/proc/self/io: wchar, handed to write();
  # write_bytes, sent to the disk) and the disk's peak during each add: the
  # files before it and every file it made (none goes before its commit).
  io <- function() {
    l <- readLines("/proc/self/io")
    stats::setNames(as.numeric(sub("^[a-z_]+: ", "", l)), sub(":.*", "", l))
  }
  files <- function() {
    f <- list.files(a8_dir, full.names = TRUE)
    stats::setNames(file.size(f), basename(f))
  }
  written <- c(wchar = 0, write_bytes = 0)
  worst_peak <- 0
  for (c in seq_len(chunks)) {
    # Room for this add's files and 12 GB to spare, or the build stops here.
    free_gb <- as.numeric(system2("df", c("-BG", "--output=avail", shQuote(work)), stdout = TRUE)[[2]] |> sub(pattern = "G", replacement = ""))
    if (free_gb < 12 + 4 * chunk / 1e7) stop(sprintf("only %g GB free before add %d: stopped", free_gb, c))
    t <- now()
    base <- (c - 1L) * chunk
    dct <- as.raw(sample.int(256L, 8L * chunk, replace = TRUE) - 1L)
    # 100 planted groups: a source and 5 copies at positions of the same pool member.
    src <- sample.int(chunk - 10L * pool_n, 100L)  # 1-based within the chunk
    for (s in src) {
      k <- sample.int((chunk - s) %/% pool_n, 5L)
      to <- s + k * pool_n
      codes <- flip_bits(rep(dct[(s - 1L) * 8L + 1:8], 5L), sample(0:4, 5L, replace = TRUE))
      dct[as.vector(outer(1:8, (to - 1L) * 8L, `+`))] <- codes
    }
    qcodes[[c]] <- flip_bits(dct[as.vector(outer(1:8, (src - 1L) * 8L, `+`))], sample(0:2, 100L, replace = TRUE))
    qsrc[[c]] <- base + src - 1L
    writeBin(dct, codes_con)
    bytes <- lapply(stats::setNames(names(widths), names(widths)), function(p) rep.int(pool[[p]], chunk %/% pool_n))
    s <- make_set(dct, bytes, sprintf("g%09d", base + seq_len(chunk)))
    rm(dct, bytes)
    gen <- gen + (now() - t)
    before <- files()
    io0 <- io()
    t <- now()
    archive_add(a, s)
    dt <- now() - t
    io1 <- io()
    add <- add + dt
    after <- files()
    peak <- sum(before) + sum(after[setdiff(names(after), names(before))])
    worst_peak <- max(worst_peak, peak / sum(after))
    w <- io1[c("wchar", "write_bytes")] - io0[c("wchar", "write_bytes")]
    written <- written + w
    rm(s)
    gc()
    message(sprintf("  add %d of %d: %.1f s (%d segments, load %s); wrote %.2f GB; disk peak %.2f GB for %.2f GB (%.3fx)",
                    c, chunks, dt, length(summary(a)$segments), load_avg(), w[["wchar"]] / 1e9,
                    peak / 1e9, sum(after) / 1e9, peak / sum(after)))
  }
  live <- sum(files())
  record("written_wchar_bytes", written[["wchar"]])
  record("written_disk_bytes", written[["write_bytes"]])
  record("live_bytes", live)
  record("written_per_byte", written[["wchar"]] / live)
  record("worst_disk_peak_ratio", worst_peak)
  close(codes_con)
  writeBin(unlist(qcodes), wpath("q8.u8"))
  write_i32(unlist(qsrc), "q8src.i32")
  record("members", length(a))
  record("generate_seconds", gen)
  record("add_seconds", add)
  record("bytes", summary(a)$bytes)
  record("segments", paste(format(summary(a)$segments, scientific = FALSE), collapse = " "))
  record("load", load_avg())
  close(a)
}

# 1000 queries within c(dct = 8, mw = 0.25), 15 threads: the first call after
# the page cache was dropped (cold), then the best of 3 (warm); resident
# memory of this process from /proc/self/status.
rows$search8 <- function() {
  qs <- query_set()
  gc()
  rss0 <- proc_kb("VmRSS")
  record("cold_dropped", if (drop_caches()) "yes" else "no")
  record("load_cold", load_avg())
  t <- now()
  a <- open_archive(a8_dir)
  got <- near_duplicates(qs, a, within = c(dct = 8, mw = 0.25), threads = threads)
  record("cold_seconds", now() - t)
  record("rss_after_cold_bytes", proc_kb("VmRSS"))
  record("load_warm", load_avg())
  best <- Inf
  for (r in 1:3) {
    t <- now()
    got <- near_duplicates(qs, a, within = c(dct = 8, mw = 0.25), threads = threads)
    best <- min(best, now() - t)
  }
  record("warm_seconds", best)
  record("warm_per_query_seconds", best / length(qs))
  record("rss_before_bytes", rss0)
  record("rss_bytes", proc_kb("VmRSS"))
  record("hwm_bytes", proc_kb("VmHWM"))
  record("pairs", nrow(got))
  # The brute force: every query's code against all 1e8 codes.
  stopifnot(system2(scan, c(wpath("codes8.u8"), wpath("q8.u8"), "8", wpath("brute8.i32")), stdout = FALSE) == 0)
  f <- matrix(read_i32("brute8.i32"), ncol = 2, byrow = TRUE)
  dct_only <- near_duplicates(qs, a, within = c(dct = 8), measures = "mw", threads = threads)
  key <- function(i, j) sort(as.numeric(i) * 1e8 + as.numeric(j))
  ok_dct <- identical(key(dct_only$i - 1, dct_only$j - 1), key(f[, 1], f[, 2]))
  ok_mw <- identical(key(got$i, got$j), with(dct_only[dct_only$mw >= 0 & dct_only$mw <= 0.25, ], key(i, j)))
  record("dct_pairs", nrow(dct_only))
  record("brute_pairs", nrow(f))
  record("same_pairs", same(ok_dct && ok_mw))
  write_i32(nrow(f), "brute8_count.i32")
  close(a)
}

# The self-join within dct <= 6, 15 threads; checked on 2000 members (the
# 1000 sources and 1000 random positions) against the brute force of their
# codes against all 1e8.
rows$join8 <- function() {
  gc()
  record("load", load_avg())
  a <- open_archive(a8_dir)
  t <- now()
  got <- near_duplicates(a, within = c(dct = 6), measures = character(), threads = threads)
  record("seconds", now() - t)
  record("rss_bytes", proc_kb("VmRSS"))
  record("hwm_bytes", proc_kb("VmHWM"))
  record("load_after", load_avg())
  record("pairs", nrow(got))
  set.seed(7)
  sub <- unique(c(read_i32("q8src.i32"), sample.int(length(a), 1000L) - 1L))
  write_i32(sub, "join_sub.i32")
  stopifnot(system2(scan, c(wpath("codes8.u8"), wpath("join_sub.i32"), "6", wpath("brute_join.i32"), "1"),
                    stdout = FALSE) == 0)
  f <- matrix(read_i32("brute_join.i32"), ncol = 2, byrow = TRUE)
  i <- got$i - 1
  j <- got$j - 1
  ki <- match(i, sub)
  kj <- match(j, sub)
  mine <- c(ifelse(is.na(ki), NA, (ki - 1) * 1e8 + j), ifelse(is.na(kj), NA, (kj - 1) * 1e8 + i))
  mine <- sort(mine[!is.na(mine)])
  record("subset_members", length(sub))
  record("subset_pairs", nrow(f))
  record("same_pairs", same(identical(mine, sort(as.numeric(f[, 1]) * 1e8 + as.numeric(f[, 2])))))
  close(a)
}

fn <- rows[[row]]
if (is.null(fn)) stop("unknown row ", row)
fn()
record("status", "ok")
