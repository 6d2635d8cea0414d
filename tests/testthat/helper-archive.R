# Fixtures for the archive tests: a fresh directory under tempdir(), and an
# archive made of several adds of planted signatures (helper-search.R).

archive_dir <- function() tempfile("archive", tempdir())

# An archive of `s` added in the pieces `sizes` (several segments), with
# `removed` positions marked removed; open for writing.
archive_of <- function(s, sizes, removed = integer()) {
  a <- open_archive(archive_dir(), create = TRUE, writable = TRUE)
  at <- 0
  for (n in sizes) {
    archive_add(a, s[at + seq_len(n)])
    at <- at + n
  }
  stopifnot(at == length(s))
  if (length(removed)) archive_remove(a, removed)
  a
}

# The answer for the archive's live members as a set, with positions
# mapped to the archive's (and without what it says of the set's members).
as_archive_positions <- function(d, live, cols = c("i", "j")) {
  for (c in cols) if (!is.null(d[[c]])) d[[c]] <- live[d[[c]]]
  attr(d, "members") <- NULL
  d
}
