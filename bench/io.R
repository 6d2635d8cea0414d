# Writing and reading signature files: time and peak memory of
# write_signatures() and read_signatures() on N typical signatures (dct 16
# hex digits, mw 72, rd 40, hstrada 128 bytes, named). Peak memory is the
# process's high-water mark during the call over its size before it
# (Linux: /proc/self/clear_refs resets the mark). Writes "key<TAB>value"
# lines to OUT.
#
#   Rscript bench/io.R OUT.tsv [N] [DIR]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[[1]])), "common.R"))
args <- commandArgs(trailingOnly = TRUE)
out_file <- args[[1]]
n <- if (length(args) >= 2) as.integer(args[[2]]) else 1000000L
dir <- if (length(args) >= 3) args[[3]] else tempdir()
set.seed(20261224)

record <- recorder(out_file)
kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) * 1024
}
# Seconds and the peak bytes above the size before the call.
measure <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  invisible(gc(full = TRUE))
  before <- kb("VmRSS")
  cat("5", file = "/proc/self/clear_refs")
  t <- system.time(eval(expr, env))[["elapsed"]]
  c(seconds = t, peak = kb("VmHWM") - before)
}

# A thousand random signatures repeated: the same bytes per member as
# random ones, made quickly.
base <- signature_set(lapply(seq_len(1000), function(i) {
  list(dct = sprintf("%08x%08x", sample.int(.Machine$integer.max, 1), sample.int(.Machine$integer.max, 1)),
       mw = sample.int(256L, 72L, TRUE) - 1L, rd = sample.int(256L, 40L, TRUE) - 1L,
       hstrada = sample.int(256L, 128L, TRUE) - 1L)
}))
s <- base[rep_len(seq_len(1000), n)]
names(s) <- sprintf("video_%07d", seq_len(n))
rm(base)
set_bytes <- as.numeric(object.size(s))
f <- file.path(dir, "io-bench.tsv")

cat("", file = out_file)
record("signatures", n)
record("set_bytes", set_bytes)
w <- measure(write_signatures(s, f))
record("file_bytes", file.size(f))
record("write_seconds", w[["seconds"]])
record("write_peak_bytes", w[["peak"]])
rm(s)
invisible(gc(full = TRUE))
r <- measure(back <- read_signatures(f))
record("read_seconds", r[["seconds"]])
record("read_peak_bytes", r[["peak"]])
record("read_set_bytes", as.numeric(object.size(back)))
record("write_over_read", w[["seconds"]] / r[["seconds"]])
record("write_peak_over_set", w[["peak"]] / set_bytes)
record("read_peak_over_set", r[["peak"]] / set_bytes)
unlink(f)
