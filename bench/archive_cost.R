# The cost of an archive's writes, on generated members (240 descriptor
# bytes each, as the collection's; no random numbers, so runs compare):
#
#   Rscript bench/archive_cost.R build DIR N BASE
#       an archive of BASE members (one add) at DIR, then an add of N:
#       prints the add's seconds (fsync included) against cp + sync of the
#       segment it wrote;
#   Rscript bench/archive_cost.R add DIR N SALT [EXISTING]
#       the same add of N members (named after SALT) to the archive at DIR,
#       with archive_add(existing = EXISTING) ("refuse", the default,
#       checks the names against the archive's; "add" does not);
#   Rscript bench/archive_cost.R compact DIR
#       removes member 2 and compacts the archive at DIR (every member
#       rewritten from the mapped segments), printing the process's memory
#       before and after; bench/archive_peak.sh samples its peaks meanwhile.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[[1]])), "common.R"))
args <- commandArgs(trailingOnly = TRUE)
mode <- args[[1]]
dir <- args[[2]]
now <- function() as.numeric(Sys.time())
status <- function() {
  l <- readLines("/proc/self/status")
  paste(gsub("\\s+", " ", l[grepl("^(VmHWM|RssAnon|RssFile)", l)]), collapse = ", ")
}
# n members named PREFIX_00000001...; the dct codes spread over the index's
# blocks, the descriptor bytes cycling.
generated_set <- function(n, salt, prefix) {
  i <- seq_len(8 * n)
  dct <- as.raw((i * 131 + (i %/% 8) * 7919 + salt) %% 256)
  bytes <- lapply(widths, function(w) as.raw((seq_len(w * n) + salt) %% 253L))
  make_set(dct, bytes, sprintf("%s_%08d", prefix, seq_len(n)))
}
if (mode %in% c("build", "add")) {
  n <- as.numeric(args[[3]])
  if (mode == "build") {
    base_n <- as.numeric(args[[4]])
    unlink(dir, recursive = TRUE)
    a <- open_archive(dir, create = TRUE, writable = TRUE)
    if (base_n > 0) archive_add(a, generated_set(base_n, 1L, "base"))
    s <- generated_set(n, 2L, "new")
  } else {
    a <- open_archive(dir, writable = TRUE)
    base_n <- length(a)
    salt <- as.integer(args[[4]])
    s <- generated_set(n, salt, paste0("add", salt))
  }
  existing <- if (length(args) >= 5) args[[5]] else "refuse"
  system("sync")
  t <- now()
  cpu <- proc.time()
  archive_add(a, s, existing = existing)
  add <- now() - t
  cpu <- proc.time() - cpu
  seg <- newest_segment(dir)
  cp <- cp_seconds(seg, file.path(dirname(dir), "cp-copy"))
  cat(sprintf("add of %g to %g (existing = \"%s\"): %.3f s (CPU: %.3f s user, %.3f s system); cp + sync of the %.0f MB segment written: %.3f s; %.2fx; segments %s\n",
              n, base_n, existing, add, cpu[["user.self"]], cpu[["sys.self"]], file.size(seg) / 1e6, cp, add / cp,
              paste(format(summary(a)$segments, scientific = FALSE), collapse = " + ")))
  close(a)
} else {
  a <- open_archive(dir, writable = TRUE)
  archive_remove(a, 2)
  cat("before:", status(), "\n")
  t <- now()
  archive_compact(a)
  cat(sprintf("compact: %.2f s\n", now() - t))
  cat("after:", status(), "\n")
  close(a)
}
