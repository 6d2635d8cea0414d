# A generated collection for the scale-out tests: `n` signatures, most of
# them random, the rest copies of one of those (1 to 6 dct bits flipped, an
# mw byte or two changed), built column by column (signature_set() parses
# the byte texts) so that 200,000 take seconds.
generated_collection <- function(n, seed, copies = 0.3) {
  set.seed(seed)
  bytes <- function(rows, len) {
    m <- matrix(sample.int(256L, rows * len, TRUE) - 1L, rows)
    list(m = m, text = do.call(paste, as.data.frame(m)))
  }
  n_copy <- round(n * copies)
  n_base <- n - n_copy
  chunks <- matrix(sample.int(65536L, n_base * 4L, TRUE) - 1L, n_base)
  mw <- bytes(n_base, 12L)$m
  of <- sample.int(n_base, n_copy, TRUE)
  copy_chunks <- chunks[of, , drop = FALSE]
  for (b in seq_len(6)) {
    hit <- which(sample(c(TRUE, FALSE), n_copy, TRUE, prob = c(b <= 1 || 0.5, 0.5)))
    col <- sample.int(4L, length(hit), TRUE)
    bit <- 2L^sample(0:15, length(hit), TRUE)
    copy_chunks[cbind(hit, col)] <- bitwXor(copy_chunks[cbind(hit, col)], bit)
  }
  copy_mw <- mw[of, , drop = FALSE]
  k <- sample.int(12L, n_copy, TRUE)
  copy_mw[cbind(seq_len(n_copy), k)] <- sample.int(256L, n_copy, TRUE) - 1L
  all_chunks <- rbind(chunks, copy_chunks)
  all_mw <- rbind(mw, copy_mw)
  order <- sample.int(n)
  df <- data.frame(
    name = sprintf("v%06d", seq_len(n)),
    dct = sprintf("%04x%04x%04x%04x", all_chunks[order, 1], all_chunks[order, 2],
                  all_chunks[order, 3], all_chunks[order, 4]),
    mw = do.call(paste, as.data.frame(all_mw[order, , drop = FALSE])),
    rd = bytes(n, 10L)$text,
    hstrada = bytes(n, 16L)$text)
  signature_set(df)
}
