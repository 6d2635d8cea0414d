# An archive built by daily adds, each add measured: its seconds (fsync
# included) against cp + sync of the segment it wrote, the bytes this
# process wrote during it (/proc/self/io: wchar, the bytes handed to
# write(); write_bytes, those sent to the disk), and the disk's peak while
# it ran (the files before it and every file it made: nothing is removed
# before its commit).
#
#   Rscript bench/archive_build.R DIR TOTAL BATCH [EXISTING]
#
# Members are generated as in bench/archive_cost.R (240 descriptor bytes and
# a name of 12 characters each; no random numbers). EXISTING is
# archive_add()'s `existing` ("refuse", the default, checks the names).
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[[1]])), "common.R"))
args <- commandArgs(trailingOnly = TRUE)
dir <- args[[1]]
total <- as.numeric(args[[2]])
batch <- as.numeric(args[[3]])
existing <- if (length(args) >= 4) args[[4]] else "refuse"
now <- function() as.numeric(Sys.time())
io <- function() {
  l <- readLines("/proc/self/io")
  v <- as.numeric(sub("^[a-z_]+: ", "", l))
  names(v) <- sub(":.*", "", l)
  v
}
files <- function() {
  f <- list.files(dir, full.names = TRUE)
  stats::setNames(file.size(f), basename(f))
}
generated_set <- function(n, salt, prefix) {
  i <- seq_len(8 * n)
  dct <- as.raw((i * 131 + (i %/% 8) * 7919 + salt) %% 256)
  bytes <- lapply(widths, function(w) as.raw((seq_len(w * n) + salt) %% 253L))
  make_set(dct, bytes, sprintf("%s_%08d", prefix, seq_len(n)))
}
unlink(dir, recursive = TRUE)
a <- open_archive(dir, create = TRUE, writable = TRUE)
days <- ceiling(total / batch)
written <- c(wchar = 0, write_bytes = 0)
worst_peak <- 0
cat(sprintf("load %s\n", paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))
for (day in seq_len(days)) {
  s <- generated_set(batch, day, sprintf("d%03d", day))
  before <- files()
  system("sync")
  io0 <- io()
  t <- now()
  cpu <- proc.time()
  archive_add(a, s, existing = existing)
  add <- now() - t
  cpu <- proc.time() - cpu
  io1 <- io()
  after <- files()
  made <- after[setdiff(names(after), names(before))]
  peak <- sum(before) + sum(made)
  live <- sum(after)
  worst_peak <- max(worst_peak, peak / live)
  w <- c(wchar = io1[["wchar"]] - io0[["wchar"]], write_bytes = io1[["write_bytes"]] - io0[["write_bytes"]])
  written <- written + w
  seg <- names(made)[grepl("^seg-", names(made))]
  copy <- file.path(dirname(dir), "cp-copy")
  system("sync")
  t <- now()
  stopifnot(system2("cp", c(shQuote(file.path(dir, seg)), shQuote(copy))) == 0,
            system2("sync", shQuote(copy)) == 0)
  cp <- now() - t
  unlink(copy)
  cat(sprintf(paste("day %2d: %g -> %g members: add %.3f s (CPU %.2f user, %.2f system), cp + sync of its %.0f MB segment %.3f s, %.2fx;",
                    "wrote %.0f MB (wchar), %.0f MB (write_bytes); disk peak %.2f GB for %.2f GB live (%.3fx); segments %s\n"),
              day, length(a) - batch, length(a), add, cpu[["user.self"]], cpu[["sys.self"]], made[[seg]] / 1e6, cp, add / cp,
              w[["wchar"]] / 1e6, w[["write_bytes"]] / 1e6, peak / 1e9, live / 1e9, peak / live,
              paste(format(summary(a)$segments, scientific = FALSE), collapse = " + ")))
  rm(s)
  invisible(gc())
}
live <- sum(files())
cat(sprintf("built %g by %d adds of %g: wrote %.2f GB (wchar) %.2f GB (write_bytes) for %.2f GB live: %.2fx, %.2fx; worst disk peak %.3fx the live archive\n",
            length(a), days, batch, written[["wchar"]] / 1e9, written[["write_bytes"]] / 1e9, live / 1e9,
            written[["wchar"]] / live, written[["write_bytes"]] / live, worst_peak))
close(a)
