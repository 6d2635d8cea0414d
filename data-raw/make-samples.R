# Makes the bundled sample signatures, inst/extdata/samples.tsv: four source
# videos, near-duplicate variants of each (re-encoded, cropped, and for two of
# them a trimmed copy whose rd digest is cyclically shifted), and four
# unrelated videos. Run from the repository root:
#   Rscript data-raw/make-samples.R
set.seed(424242)

random_source <- function() {
  list(dct = sample(0:15, 16, TRUE),                   # 16 hex digits
       mw = sample(0:255, 72, TRUE),
       rd = round(127 + 100 * sin(seq(0, 2 * pi, length.out = 41)[-41] * sample(1:3, 1)) +
                  rnorm(40, 0, 15)),
       hstrada = round(rgamma(128, shape = 2, scale = 20)))
}

clamp <- function(v) as.integer(pmin(255, pmax(0, v)))

variant <- function(s, dct_bits, mw_bits, rd_noise, hst_noise, rd_shift = 0L) {
  d <- s$dct
  for (k in sample(64, dct_bits)) {                    # flip dct bits
    i <- (k - 1) %/% 4 + 1
    d[i] <- bitwXor(d[i], bitwShiftL(1L, (k - 1) %% 4))
  }
  mw <- s$mw
  for (k in sample(72 * 8, mw_bits)) {                 # flip mw bits
    i <- (k - 1) %/% 8 + 1
    mw[i] <- bitwXor(mw[i], bitwShiftL(1L, (k - 1) %% 8))
  }
  rd <- s$rd + rnorm(40, 0, rd_noise)
  if (rd_shift) rd <- c(rd[-seq_len(rd_shift)], rd[seq_len(rd_shift)])
  list(dct = d, mw = mw, rd = rd, hstrada = s$hstrada + rnorm(128, 0, hst_noise))
}

as_row <- function(name, s) {
  data.frame(name = name,
             dct = paste0("0x", paste(sprintf("%x", s$dct), collapse = "")),
             mw = paste(clamp(s$mw), collapse = " "),
             rd = paste(clamp(s$rd), collapse = " "),
             hstrada = paste(clamp(s$hstrada), collapse = " "))
}

rows <- list()
for (src in c("beach", "city", "forest", "concert")) {
  s <- random_source()
  rows[[length(rows) + 1]] <- as_row(src, s)
  rows[[length(rows) + 1]] <- as_row(paste0(src, "_reencoded"), variant(s, 2, 8, 3, 1))
  rows[[length(rows) + 1]] <- as_row(paste0(src, "_cropped"), variant(s, 5, 30, 8, 3))
  if (src %in% c("beach", "concert"))
    rows[[length(rows) + 1]] <- as_row(paste0(src, "_trimmed"), variant(s, 4, 20, 5, 2, rd_shift = 3L))
}
for (k in 1:4) rows[[length(rows) + 1]] <- as_row(sprintf("unrelated_%d", k), random_source())

out <- do.call(rbind, rows)
dir.create("inst/extdata", showWarnings = FALSE, recursive = TRUE)
write.table(out, "inst/extdata/samples.tsv", sep = "\t", quote = FALSE, row.names = FALSE)
cat("wrote", nrow(out), "signatures to inst/extdata/samples.tsv\n")
