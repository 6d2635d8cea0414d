# One video_distance() call on a typical pair of signatures (dct 16 hex
# digits, mw 72 bytes, rd 40, hstrada 128) against
#  - the floor: .Call of a bare two-argument C routine returning numeric(5),
#    compiled here with R CMD SHLIB into the build directory (never part of
#    the package), and
#  - the five values computed in plain R,
# each called through an R closure, timed with the bench package.
#
#   Rscript bench/video_distance.R BUILD_DIR OUT.md
args <- commandArgs(trailingOnly = TRUE)
build <- normalizePath(args[[1]], mustWork = FALSE)
out <- args[[2]]
suppressPackageStartupMessages({
  library(Ferrolune)
  library(bench)
})

# --- the floor -----------------------------------------------------------------
src_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
floor_dir <- file.path(build, "floor")
dir.create(floor_dir, recursive = TRUE, showWarnings = FALSE)
invisible(file.copy(file.path(src_dir, "floor.c"), floor_dir, overwrite = TRUE))
so <- file.path(floor_dir, paste0("floor", .Platform$dynlib.ext))
owd <- setwd(floor_dir)
status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(so), "floor.c"),
                  stdout = FALSE, stderr = FALSE)
setwd(owd)
if (status != 0) stop("R CMD SHLIB failed for the floor routine")
dll <- dyn.load(so)
floor_sym <- getNativeSymbolInfo("ferrolune_bench_floor", dll)
floor_call <- compiler::cmpfun(function(a, b) .Call(floor_sym, a, b))

# --- the five values in plain R ------------------------------------------------
bits_of <- function(v) rowSums(outer(v, 0:7, function(x, k) bitwAnd(bitwShiftR(x, k), 1L)))
hex_bits <- function(text) {
  d <- strtoi(strsplit(sub("^0[xX]", "", text), "")[[1]], 16L)
  as.vector(vapply(d, function(x) bitwAnd(bitwShiftR(x, 3:0), 1L), integer(4)))
}
plain_r <- compiler::cmpfun(function(a, b) {
  dct <- sum(hex_bits(a$dct) != hex_bits(b$dct))
  mw_a <- a$mw %% 256L
  mw_b <- b$mw %% 256L
  mw <- if (length(mw_a) != length(mw_b) || length(mw_a) == 0) -1 else
    sum(bits_of(bitwXor(mw_a, mw_b))) / (8 * length(mw_a))
  x <- a$rd %% 256L
  y <- b$rd %% 256L
  n <- length(y)
  rd <- 1
  if (n > 0 && length(x) >= n) {
    dx <- x[seq_len(n)] - mean(x[seq_len(n)])
    dy <- y - mean(y)
    den <- sqrt(sum(dx * dx) * sum(dy * dy))
    r <- vapply(n:1, function(d) sum(dx * dy[(seq_len(n) - 1L + d) %% n + 1L]) / den, 0)
    rd <- 1 - max(0, r[!is.na(r)])
  }
  h <- min(length(a$hstrada), length(b$hstrada))
  hs <- sum(abs(a$hstrada[seq_len(h)] %% 256L - b$hstrada[seq_len(h)] %% 256L))
  c(dct, mw, rd, hs, 0)
})

# --- a typical pair -------------------------------------------------------------
set.seed(20241222)
hex <- function() paste(sample(c(0:9, letters[1:6]), 16, TRUE), collapse = "")
signature <- function() list(dct = hex(), mw = sample.int(256, 72, TRUE) - 1L,
                             rd = sample.int(256, 40, TRUE) - 1L,
                             hstrada = sample.int(256, 128, TRUE) - 1L)
a <- signature()
b <- signature()
stopifnot(isTRUE(all.equal(plain_r(a, b), video_distance(a, b))))
stopifnot(identical(floor_call(a, b), numeric(5)))

# Rounds of the three side by side; each ratio is taken within a round and
# the median round is reported, so a burst of load on the machine does not
# decide the figure.
rounds <- 5L
ratios <- matrix(NA_real_, rounds, 2, dimnames = list(NULL, c("floor", "plain")))
medians <- matrix(NA_real_, rounds, 3, dimnames = list(NULL, c("vd", "floor", "plain")))
for (i in seq_len(rounds)) {
  m <- bench::mark(vd = video_distance(a, b), floor = floor_call(a, b), plain = plain_r(a, b),
                   check = FALSE, min_time = 0.5, min_iterations = 200, filter_gc = TRUE)
  med <- as.numeric(m$median)
  medians[i, ] <- med
  ratios[i, ] <- c(med[1] / med[2], med[3] / med[1])
}
pick <- order(ratios[, "floor"])[ceiling(rounds / 2)]
vd_ns <- medians[pick, "vd"] * 1e9
floor_ns <- medians[pick, "floor"] * 1e9
plain_ns <- medians[pick, "plain"] * 1e9
r_floor <- ratios[pick, "floor"]
r_plain <- median(ratios[, "plain"])

lines <- c(
  "## `video_distance()` against the `.Call` floor",
  "",
  paste0("bench::mark, median time per call; ", rounds, " rounds, the round with the median ",
         "floor ratio shown. Typical signatures: dct 16 hex digits, mw 72 bytes, rd 40, ",
         "hstrada 128. Every call goes through an R closure."),
  "",
  "| what | time per call | ratio | target | met |",
  "|---|---:|---:|---|---|",
  sprintf("| `.Call` floor: bare C routine returning `numeric(5)` | %.0f ns | 1 | - | - |", floor_ns),
  sprintf("| `video_distance(a, b)` | %.0f ns | %.2fx the floor | at most 4x | %s |", vd_ns, r_floor,
          if (r_floor <= 4) "yes" else "**no**"),
  sprintf("| the five values in plain R | %.0f ns | %.0fx `video_distance()` | - | (no target) |",
          plain_ns, r_plain),
  "",
  sprintf("Floor ratios of all rounds: %s.", paste(sprintf("%.2f", sort(ratios[, "floor"])), collapse = ", ")),
  "")
writeLines(lines, out)
cat(lines, sep = "\n")
