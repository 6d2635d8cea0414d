# A signature file over 2 GB, written and read back whole (files of any size
# are read in pieces). Writes "key<TAB>value" lines to OUT.
#
#   Rscript bench/io_big.R OUT.tsv DIR [N]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[[1]])), "common.R"))
args <- commandArgs(trailingOnly = TRUE)
out_file <- args[[1]]
dir <- args[[2]]
n <- if (length(args) >= 3) as.integer(args[[3]]) else 2600000L
record <- recorder(out_file)
set.seed(20261225)
base <- signature_set(lapply(seq_len(1000), function(i) {
  list(dct = sprintf("%08x%08x", sample.int(.Machine$integer.max, 1), sample.int(.Machine$integer.max, 1)),
       mw = sample.int(256L, 72L, TRUE) - 1L, rd = sample.int(256L, 40L, TRUE) - 1L,
       hstrada = sample.int(256L, 128L, TRUE) - 1L)
}))
s <- base[rep_len(seq_len(1000), n)]
names(s) <- sprintf("video_%07d", seq_len(n))
f <- file.path(dir, "io-big-signatures.tsv")
cat("", file = out_file)
record("big_signatures", n)
record("big_write_seconds", system.time(write_signatures(s, f))[["elapsed"]])
record("big_file_bytes", file.size(f))
t <- system.time(back <- read_signatures(f))[["elapsed"]]
record("big_read_seconds", t)
record("big_read_identical", as.integer(identical(back, s)))
unlink(f)
