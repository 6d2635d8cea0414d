# Makes tests/testthat/fixtures/archive-v1, an archive of format version 1
# that every later build must open, verify and search as its members say,
# and archive-v1.tsv beside it, those 120 members as written (positions 5,
# 50 and 95 removed in the archive). Two segments (90 and 30 members), a
# removal file, the manifest before the current one. No random numbers:
# groups of four near-duplicates (a dct digit changed by 1-3 bits, an mw
# byte, rd and hstrada shifted), one name in UTF-8 beyond ASCII, one mw of
# another length. Run from the repository root
# with the package installed (make install):
#   R_LIBS=.lib Rscript data-raw/archive-v1.R
library(Ferrolune)
hex <- c(0:9, letters[1:6])
member <- function(i) {
  g <- (i - 1) %/% 4
  v <- (i - 1) %% 4
  d <- (g * 7 + 0:15 * 5 + g %/% 3) %% 16
  if (v > 0) d[v * 4] <- bitwXor(d[v * 4], v)
  mw <- as.integer((g * 31 + 0:11 * 17) %% 256)
  if (v > 1) mw[v] <- (mw[v] + 1L) %% 256L
  if (i == 13) mw <- c(mw, 1L)
  list(dct = paste(hex[d + 1], collapse = ""), mw = mw,
       rd = as.integer((g * 13 + 0:9 * 11 + v) %% 256),
       hstrada = as.integer((g * 5 + 0:15 * 9 + 2 * v) %% 256))
}
s <- lapply(1:120, member)
names(s) <- sprintf("v%03d", 1:120)
names(s)[7] <- "caf\u00e9 \u00e0 l'ombre"
s <- signature_set(s)
dir <- "tests/testthat/fixtures/archive-v1"
unlink(dir, recursive = TRUE)
a <- open_archive(dir, create = TRUE, writable = TRUE)
archive_add(a, s[1:90])
archive_add(a, s[91:120])
archive_remove(a, c(5, 50, 95))
stopifnot(length(summary(a)$segments) == 2)
close(a)
unlink(file.path(dir, "LOCK"))
write_signatures(s, "tests/testthat/fixtures/archive-v1.tsv")
