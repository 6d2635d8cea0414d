# The daily archive job of vignette("signature-archive"), timed step by step
# on an archive of N members (default 1e6) and a day's file of N/10 uploads
# with planted copies (of archive members, and within the day), with the
# package's defaults (threads, progress):
#
#   Rscript bench/daily.R [N] [WORK_DIR]
#
# Prints each step's seconds and every line the workflow itself prints.
suppressPackageStartupMessages(library(Ferrolune))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[[1]]) else 1e6
work <- if (length(args) >= 2) args[[2]] else tempfile("daily")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
set.seed(1)

# Signatures of the samples' sizes (mw 72, rd 40, hstrada 128 bytes), as
# the text columns of a file; `like` gives rows that are copies of others
# (a few dct bits and mw bytes changed).
bytes_text <- function(m, k) do.call(paste, as.data.frame(matrix(sample(0:255, m * k, TRUE), m)))
make_rows <- function(m, prefix) {
  data.frame(name = sprintf("%s%07d", prefix, seq_len(m)),
             dct = sprintf("0x%08x%08x", sample.int(2^31 - 1, m), sample.int(2^31 - 1, m)),
             mw = bytes_text(m, 72), rd = bytes_text(m, 40), hstrada = bytes_text(m, 128),
             stringsAsFactors = FALSE)
}
copies_of <- function(rows, prefix) {
  out <- rows
  out$name <- paste0(prefix, rows$name)
  low <- strtoi(substr(rows$dct, 11, 18), 16L)
  out$dct <- sprintf("%s%08x", substr(rows$dct, 1, 10), bitwXor(low, 2^sample(0:3, nrow(rows), TRUE)))
  out
}
# Times `expr`, then prints its value as the console would (`show`: when
# typed alone, not assigned).
step <- function(what, expr, show = FALSE) {
  t <- proc.time()[["elapsed"]]
  value <- withVisible(expr)
  dt <- proc.time()[["elapsed"]] - t
  if (show && value$visible) print(value$value)
  message(sprintf("[%6.2f s] %s", dt, what))
  invisible(value$value)
}

archive_dir <- file.path(work, "known-videos")
if (!dir.exists(archive_dir)) {
  base <- make_rows(n, "v")
  a <- open_archive(archive_dir, create = TRUE, writable = TRUE)
  archive_add(a, signature_set(base))
  close(a)
  day <- make_rows(n / 10, "u")
  k <- n / 100
  day[seq_len(k), c("dct", "mw", "rd", "hstrada")] <- copies_of(base[sample.int(n, k), ], "c")[c("dct", "mw", "rd", "hstrada")]
  day[k + seq_len(k / 10), c("dct", "mw", "rd", "hstrada")] <- copies_of(day[2 * k + seq_len(k / 10), ], "c")[c("dct", "mw", "rd", "hstrada")]
  write.table(day, file.path(work, "uploads.tsv"), sep = "\t", quote = FALSE, row.names = FALSE)
  rm(base, day)
}
message(sprintf("threads: %d", ferrolune_threads()))

# The job of vignette("signature-archive"), line by line.
within <- c(dct = 6, mw = 0.2)
a <- step("open_archive", open_archive(archive_dir, writable = TRUE))
step("print(a)", a, show = TRUE)
up <- step("read_signatures", read_signatures(file.path(work, "uploads.tsv")))
known <- step("near_duplicates(up, a)", near_duplicates(up, a, within = within))
among <- step("near_duplicates(up)", near_duplicates(up, within = within))
new <- step("up[!names(up) %in% names(a)]", up[!names(up) %in% names(a)])
step("archive_add", archive_add(a, new), show = TRUE)
groups <- step("duplicate_groups(a)", duplicate_groups(a, within = within))
step("close", close(a))
step("print(known)", known, show = TRUE)
step("print(among)", among, show = TRUE)
step("print(groups)", groups, show = TRUE)
step("summary(groups)", summary(groups), show = TRUE)
