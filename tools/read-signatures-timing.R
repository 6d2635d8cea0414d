# read_signatures() against read.delim() on the same file of 100,000 random
# signatures (dct 16 hex digits, mw 72, rd 40, hstrada 128 bytes; 89 MB):
#   make install && R_LIBS=$PWD/.lib Rscript tools/read-signatures-timing.R
# Three rounds, elapsed seconds; the file is made once in tempdir().
suppressPackageStartupMessages(library(Ferrolune))
set.seed(1)
n <- 100000
bytes <- function(k) {
  vapply(seq_len(n), function(i) paste(sample.int(256L, k, TRUE) - 1L, collapse = " "), "")
}
f <- file.path(tempdir(), "signatures-100k.tsv")
write_signatures(signature_set(data.frame(
  name = sprintf("video_%06d", seq_len(n)),
  dct = sprintf("0x%08x%08x", sample.int(.Machine$integer.max, n), sample.int(.Machine$integer.max, n)),
  mw = bytes(72), rd = bytes(40), hstrada = bytes(128))), f)
cat(sprintf("%s signatures, %.1f MB\n", format(n, big.mark = ",", scientific = FALSE), file.size(f) / 1e6))
for (round in 1:3) {
  t_delim <- system.time(d <- utils::read.delim(f, colClasses = "character", quote = "",
                                                 comment.char = ""))[["elapsed"]]
  t_read <- system.time(s <- read_signatures(f))[["elapsed"]]
  cat(sprintf("read.delim %.2f s, read_signatures %.2f s: %.2fx\n", t_delim, t_read,
              t_read / t_delim))
}
stopifnot(identical(s, signature_set(d)))
