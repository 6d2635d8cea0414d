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
