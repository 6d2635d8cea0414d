# Signature-set benchmarks: one query against N typical signatures (dct 16
# hex digits, mw 72, rd 40, hstrada 128 bytes). Writes "key<TAB>value" lines
# to the file given as the first argument and the raw codes FAISS searches
# to the directory given as the second.
#
#   Rscript bench/sets.R OUT.tsv CODES_DIR [N]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[[1]])), "common.R"))
args <- commandArgs(trailingOnly = TRUE)
out_file <- args[[1]]
codes_dir <- args[[2]]
n <- if (length(args) >= 3) as.integer(args[[3]]) else 1000000L
set.seed(20261222)

record <- recorder(out_file)
best_of <- function(times, expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(times), function(k) system.time(eval(expr, env))[["elapsed"]], 0))
}
cat("", file = out_file)
record("signatures", n)
record("cores", parallel::detectCores())

# The signatures as users hold them: a list of lists.
hex <- sprintf("%08x%08x", sample.int(.Machine$integer.max, n, TRUE),
               sample.int(.Machine$integer.max, n, TRUE))
rand_bytes <- function(len) matrix(sample.int(256L, len * n, TRUE) - 1L, nrow = len)
mw <- rand_bytes(72L)
rd <- rand_bytes(40L)
hs <- rand_bytes(128L)
sigs <- lapply(seq_len(n), function(i) {
  list(dct = hex[[i]], mw = mw[, i], rd = rd[, i], hstrada = hs[, i])
})
rm(mw, rd, hs)
names(sigs) <- sprintf("video_%07d", seq_len(n))
invisible(gc())

# Preparing against one pass of video_distance() reading every signature once.
t_prepare <- best_of(3, s <- signature_set(sigs))
t_read <- system.time(for (k in seq(1L, n - 1L, by = 2L)) video_distance(sigs[[k]], sigs[[k + 1L]]))[["elapsed"]]
record("prepare_seconds", t_prepare)
record("read_pass_seconds", t_read)
record("prepare_over_read", t_prepare / t_read)

payload <- sum(lengths(unclass(s)[c("dct", "mw", "rd", "hstrada")]))
unnamed <- s
names(unnamed) <- NULL
record("payload_bytes", payload)
record("set_bytes_unnamed", as.numeric(object.size(unnamed)))
record("set_over_payload_unnamed", as.numeric(object.size(unnamed)) / payload)
record("set_bytes_named", as.numeric(object.size(s)))
record("set_over_payload_named", as.numeric(object.size(s)) / payload)

q <- s[1]
q_sig <- sigs[[1]]
all4 <- c("dct", "mw", "rd", "hstrada")
t1 <- best_of(3, video_distances(q, s, all4))
record("all4_1thread_seconds", t1)
record("all4_1thread_pairs_per_second", n / t1)
t8 <- best_of(3, video_distances(q, s, all4, threads = 8))
record("all4_8threads_seconds", t8)
record("all4_8threads_pairs_per_second", n / t8)
record("all4_8threads_over_1thread", t1 / t8)

t3 <- best_of(3, video_distances(q, s, c("dct", "mw", "hstrada")))
record("three_1thread_pairs_per_second", n / t3)

# The same pairs through video_distance() in an R loop.
t_loop <- system.time(for (j in seq_len(n)) video_distance(q_sig, sigs[[j]]))[["elapsed"]]
record("r_loop_seconds", t_loop)
record("all4_1thread_over_r_loop", t_loop / t1)
record("three_1thread_over_r_loop", t_loop / t3)

# Fast calls: the best of many runs, as for FAISS below, with the list of
# signatures gone (its million small objects make every R collection slow).
rm(sigs, q_sig)
invisible(gc())
fastest <- function(m) as.numeric(m$min)
record("dct_1thread_seconds", fastest(bench::mark(video_distances(q, s, "dct"), min_iterations = 20)))
record("mw_1thread_seconds", fastest(bench::mark(video_distances(q, s, "mw"), min_iterations = 20)))

# One member or the length of the set: the median of many calls, each a
# whole R call on the named set of n.
median_of <- function(m) as.numeric(m$median)
middle <- names(s)[[n %/% 2]]
record("length_seconds", median_of(bench::mark(length(s), min_iterations = 200)))
record("member_by_position_seconds", median_of(bench::mark(s[[5]], min_iterations = 200)))
record("member_by_name_seconds", median_of(bench::mark(s[[middle]], min_iterations = 200)))

# The same codes for FAISS: n rows of 8 and of 72 bytes, the query first.
dir.create(codes_dir, showWarnings = FALSE, recursive = TRUE)
writeBin(unclass(s)$dct, file.path(codes_dir, "dct.bin"))
stopifnot(all(unclass(s)$mw_len == 72L))
writeBin(unclass(s)$mw, file.path(codes_dir, "mw.bin"))
