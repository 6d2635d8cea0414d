# Fixtures for files, data frames and databases of signatures.

# A small random set with names, every descriptor length among them
# (zero-length descriptors included) and bytes over the whole range.
io_set <- function(n = 25L, seed = 7L, named = TRUE) {
  set.seed(seed)
  sigs <- lapply(seq_len(n), function(i) {
    list(dct = sprintf("0x%08x%08x", sample.int(.Machine$integer.max, 1), sample.int(.Machine$integer.max, 1)),
         mw = sample.int(256L, sample(c(0L, 1L, 72L), 1), TRUE) - 1L,
         rd = sample.int(256L, sample(c(0L, 40L), 1), TRUE) - 1L,
         hstrada = sample.int(256L, sample(c(0L, 128L), 1), TRUE) - 1L)
  })
  if (named) names(sigs) <- c("beach \u00e9t\u00e9", "", sprintf("clip %d's", seq_len(n - 2L)))
  signature_set(sigs)
}

# Writes lines of text (a character vector, joined by LF) to a new file.
text_file <- function(lines, ext = ".tsv", eol = "\n") {
  f <- tempfile(fileext = ext)
  writeBin(charToRaw(paste0(paste(lines, collapse = eol), eol)), f)
  f
}

header <- "name\tdct\tmw\trd\thstrada"

# The condition a call raises (or NULL).
caught <- function(expr) tryCatch({ force(expr); NULL }, error = function(e) e)
