# What the benchmark scripts share (each sources it first: they run from the
# repository root as `Rscript bench/NAME.R ...`): the results file they
# append to, sets made from the raw files of a generated collection, best
# times of a few rounds, and the cp + sync an archive's write is weighed by.
suppressPackageStartupMessages(library(Ferrolune))

# record <- recorder(out_file, row): record(key, value) appends the line
# "key<TAB>value" ("row.key<TAB>value" with a row) to out_file and shows it.
# Numbers keep six digits and are never written in scientific notation.
recorder <- function(out_file, row = NULL) {
  force(out_file)
  force(row)
  function(key, value) {
    if (is.numeric(value)) value <- format(value, digits = 6, scientific = FALSE)
    if (!is.null(row)) key <- paste0(row, ".", key)
    cat(sprintf("%s\t%s\n", key, value), file = out_file, append = TRUE)
    message(sprintf("  %-28s %s", key, value))
  }
}

# The byte widths of a generated collection's members (bench/make_collection.py).
widths <- c(mw = 72L, rd = 40L, hstrada = 128L)

# Member i (from 1) of raw columns as a signature: `dct` holds 8 bytes a
# member, each value's lowest byte first; `bytes` the byte descriptors'
# columns, each member `widths[[p]]` bytes long.
hexbyte <- sprintf("%02x", 0:255)
column_signature <- function(dct, bytes, i, widths = get("widths", globalenv())) {
  one <- function(p) as.integer(bytes[[p]][(i - 1L) * widths[[p]] + seq_len(widths[[p]])])
  list(dct = paste0("0x", paste(hexbyte[as.integer(dct[(i - 1L) * 8L + 8:1]) + 1L], collapse = "")),
       mw = one("mw"), rd = one("rd"), hstrada = one("hstrada"))
}

# The set of raw columns, made by the package's internal constructor from
# its parts (no list of signatures: sets of 1e8 members are made this way);
# its first members are checked against signature_set() on them as lists.
make_set <- function(dct, bytes, names = NULL, widths = get("widths", globalenv())) {
  s <- Ferrolune:::set_from_parts(dct, bytes, as.list(widths), names)
  k <- min(length(s), 50L)
  head <- lapply(seq_len(k), function(i) column_signature(dct, bytes, i, widths))
  stopifnot(identical(s[seq_len(k)], signature_set(stats::setNames(head, names[seq_len(k)]))))
  s
}

# Seconds on the high-resolution clock.
now <- function() as.numeric(bench::hires_time())

# Seconds per call: the best of `rounds` rounds of one call per item, after
# one round not timed.
best_per_call <- function(items, fn, rounds = 5L) {
  for (q in items) fn(q)
  best <- Inf
  for (r in seq_len(rounds)) {
    t <- now()
    for (q in items) fn(q)
    best <- min(best, now() - t)
  }
  best / length(items)
}

# The best of `times` calls of fn(): seconds.
best_of <- function(fn, times = 3L) {
  best <- Inf
  for (r in seq_len(times)) {
    t <- now()
    fn()
    best <- min(best, now() - t)
  }
  best
}

# Seconds to copy `file` to `copy` and flush the copy (cp, then sync on
# the copy), the copy removed after.
cp_seconds <- function(file, copy) {
  unlink(copy)
  system("sync")
  t <- now()
  stopifnot(system2("cp", c(shQuote(file), shQuote(copy))) == 0, system2("sync", shQuote(copy)) == 0)
  s <- now() - t
  unlink(copy)
  s
}

# The segment file of an archive's directory written last.
newest_segment <- function(dir) {
  f <- list.files(dir, "^seg-", full.names = TRUE)
  f[which.max(file.mtime(f))]
}

# A raw file of the collection (the script's `coll`), little-endian, as
# `what` values of `size` bytes; read_work() a file of int32 values in its
# work directory (`work`), as the FAISS scripts leave them.
read_file <- function(name, what = "raw", size = 1L, dir = get("coll", globalenv())) {
  path <- file.path(dir, name)
  readBin(path, what, n = file.size(path) / size, size = size, endian = "little")
}
read_work <- function(name, dir = get("work", globalenv())) {
  path <- file.path(dir, name)
  readBin(path, "integer", n = file.size(path) / 4, size = 4, endian = "little")
}
