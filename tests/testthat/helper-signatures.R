# Shared fixtures: signatures and a plain R reference of the five values.

sig <- function(dct = "0x0123456789abcdef", mw = c(10L, 20L, 30L, 40L, 50L),
                rd = c(3L, 1L, 4L, 1L, 5L, 9L, 2L, 6L), hstrada = c(0L, 255L, 7L)) {
  list(dct = dct, mw = mw, rd = rd, hstrada = hstrada)
}

# Message of the error a call raises (NA when it succeeds).
error_text <- function(expr) {
  tryCatch({
    force(expr)
    NA_character_
  }, error = function(e) conditionMessage(e))
}

random_signature <- function(n_mw = 72L, n_rd = 40L, n_hstrada = 128L, range = 256L) {
  hex <- paste(sample(c(0:9, letters[1:6], LETTERS[1:6]), sample(0:18, 1), TRUE), collapse = "")
  if (runif(1) < 0.3) hex <- paste0("0x", hex)
  list(dct = hex,
       mw = sample.int(range, n_mw, TRUE) - 1L,
       rd = sample.int(range, n_rd, TRUE) - 1L,
       hstrada = sample.int(range, n_hstrada, TRUE) - 1L)
}

# ---------------------------------------------------------------------------
# Reference: the five values computed in plain R, independently of the C++.

ref_bytes <- function(v) {
  v <- as.integer(v)
  v[is.na(v)] <- 0L
  v %% 256L
}

# The hex digits hatol reads: after an optional 0x, up to the first
# non-digit, keeping the last 16, left-padded to 16.
ref_hex_digits <- function(text) {
  text <- sub("^0[xX]", "", text)
  digits <- regmatches(text, regexpr("^[0-9a-fA-F]*", text))
  n <- nchar(digits)
  if (n > 16) digits <- substr(digits, n - 15, n)
  strtoi(strsplit(formatC(digits, width = 16, flag = " "), "")[[1]], 16L)
}

ref_bits <- function(v) vapply(v, function(x) sum(bitwAnd(x, c(1L, 2L, 4L, 8L, 16L, 32L, 64L, 128L)) > 0), 0)

ref_dct <- function(a, b) {
  da <- ref_hex_digits(a)
  db <- ref_hex_digits(b)
  da[is.na(da)] <- 0L
  db[is.na(db)] <- 0L
  sum(ref_bits(bitwXor(da, db)))
}

ref_mw <- function(a, b) {
  if (length(a) != length(b) || length(a) == 0) return(-1)
  sum(ref_bits(bitwXor(a, b))) / (length(a) * 8)
}

ref_rd <- function(a, b) {
  n <- length(b)
  if (length(a) < n || n == 0) return(1)
  x <- a[seq_len(n)]
  r <- vapply(n:1, function(d) {
    y <- b[(seq_len(n) - 1 + d) %% n + 1]
    suppressWarnings(stats::cor(x, y))
  }, 0)
  r <- r[!is.na(r)]
  1 - max(c(0, r))
}

ref_hstrada <- function(a, b) {
  n <- min(length(a), length(b))
  sum(abs(a[seq_len(n)] - b[seq_len(n)]))
}

ref_distance <- function(a, b) {
  c(ref_dct(a$dct, b$dct),
    ref_mw(ref_bytes(a$mw), ref_bytes(b$mw)),
    ref_rd(ref_bytes(a$rd), ref_bytes(b$rd)),
    ref_hstrada(ref_bytes(a$hstrada), ref_bytes(b$hstrada)),
    0)
}
