# Ferrolune's side of the distribution benchmarks (bench/steps/55-distributions.sh):
# for one kind of collection (bench/make_distributions.py), the same members
# as a signature set and as an archive of one segment, each search timed
# through the whole R call on 1 thread beside the AVX-512 scan floor
# (bench/floor.c, one .Call per query): the single uploads best of 3 rounds
# of 200 calls, the batch best of 3, the self-join and the groups once.
# Appends "KIND.key<TAB>value" lines to OUT.tsv; the archive's answers are
# checked against the set's.
#
#   Rscript bench/distributions.R KIND COLLECTION_DIR WORK_DIR FLOOR_SO OUT.tsv [nogroups]
#
# With "nogroups" the groups are not timed (on 32 bits set with p = 0.97,
# about 1e10 pairs of 1e6 codes lie within dct 12: tens of minutes on 1
# thread, for set and archive alike).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[[1]])), "common.R"))
args <- commandArgs(trailingOnly = TRUE)
kind <- args[[1]]
coll <- args[[2]]
work <- args[[3]]
dyn.load(args[[4]])
out_file <- args[[5]]
groups <- length(args) < 6 || args[[6]] != "nogroups"
calls <- 200L

record <- recorder(out_file, kind)
read_raw <- function(path) readBin(path, "raw", n = file.size(path))

widths <- c(mw = 8L, rd = 16L, hstrada = 16L)
hexbyte <- sprintf("%02x", 0:255)
hex_of <- function(dct, i) paste0("0x", paste(hexbyte[as.integer(dct[(i - 1L) * 8L + 8:1]) + 1L], collapse = ""))
bytes <- lapply(stats::setNames(names(widths), names(widths)), function(p) read_raw(file.path(coll, paste0(p, ".u8"))))
one_list <- function(dct, i, b = i) {
  one <- function(p) as.integer(bytes[[p]][(b - 1L) * widths[[p]] + seq_len(widths[[p]])])
  list(dct = hex_of(dct, i), mw = one("mw"), rd = one("rd"), hstrada = one("hstrada"))
}
# The set of the raw files (bench/common.R), named v0000001...
collection_set <- function(dct) {
  n <- length(dct) %/% 8L
  own <- lapply(stats::setNames(names(widths), names(widths)), function(p) bytes[[p]][seq_len(n * widths[[p]])])
  make_set(dct, own, sprintf("v%07d", seq_len(n)))
}

dct <- read_raw(file.path(coll, kind, "dct.u8"))
qdct <- read_raw(file.path(coll, kind, "queries.u8"))
s <- collection_set(dct)
dir <- file.path(work, paste0("archive-", kind))
unlink(dir, recursive = TRUE)
a <- open_archive(dir, create = TRUE, writable = TRUE)
t <- now()
archive_add(a, s)
record("add_seconds", now() - t)
# Uploads: the query codes, each with the bytes of a member.
uploads <- lapply(seq_len(length(qdct) %/% 8L), function(k) one_list(qdct, k, k))
one <- uploads[seq_len(calls)]
batch <- signature_set(stats::setNames(uploads, sprintf("q%04d", seq_along(uploads))))
qraw <- lapply(seq_len(calls), function(k) qdct[(k - 1L) * 8L + 1:8])
keys <- function(p) sort(as.numeric(p$i) * 2^31 + as.numeric(p$j))
same <- function(x, y) if (identical(x, y)) "yes" else "no"

# The floor: the codes scanned by the AVX-512 loop, one .Call per query.
record("floor_range1_seconds", best_per_call(qraw, function(q) .Call("ferrolune_bench_scan_vpopcntq", dct, q, 8L),
                                             rounds = 3L))
record("floor_batch_seconds", best_of(function() {
  for (k in seq_len(length(qdct) %/% 8L)) .Call("ferrolune_bench_scan_vpopcntq", dct, qdct[(k - 1L) * 8L + 1:8], 8L)
}))

# A call timed once, its answer kept (the slow searches are run once each).
timed <- function(key, fn) {
  t <- now()
  v <- fn()
  record(key, now() - t)
  v
}
got <- list()
for (side in c("set", "archive")) {
  x <- if (side == "set") s else a
  record(paste0(side, "_range1_seconds"), best_per_call(one, function(q)
    near_duplicates(q, x, within = c(dct = 8), measures = character(), threads = 1L), rounds = 3L))
  record(paste0(side, "_knn1_seconds"), best_per_call(one, function(q)
    nearest_videos(q, x, k = 10L, measures = character(), threads = 1L), rounds = 3L))
  record(paste0(side, "_batch_seconds"), best_of(function()
    near_duplicates(batch, x, within = c(dct = 8, mw = 0.25), threads = 1L)))
  got[[side]] <- list(
    dct8 = near_duplicates(batch, x, within = c(dct = 8), measures = character()),
    batch = near_duplicates(batch, x, within = c(dct = 8, mw = 0.25)),
    knn = nearest_videos(batch, x, k = 10L),
    self = timed(paste0(side, "_selfjoin_seconds"), function()
      near_duplicates(x, within = c(dct = 6, mw = 0.2), threads = 1L)),
    groups = if (groups) timed(paste0(side, "_groups_seconds"), function()
      duplicate_groups(x, within = c(dct = 12, mw = 0.2, rd = 0.2), threads = 1L)))
  if (!groups) record(paste0(side, "_groups_status"), "not measured: about 1e10 pairs within dct 12, tens of minutes on 1 thread")
}

# The answers: the archive's equal the set's; the pairs within dct 8 of the
# 1000 uploads counted for FAISS's.
answers <- function(g) list(keys(g$dct8), keys(g$batch), g$batch$mw, g$knn$j, g$knn$dct,
                            keys(g$self), g$self$mw, as.integer(g$groups))
record("batch_dct8_pairs", nrow(got$set$dct8))
record("selfjoin_pairs", nrow(got$set$self))
record("same_answers", same(answers(got$set), answers(got$archive)))
close(a)
unlink(dir, recursive = TRUE)
record("status", "ok")
