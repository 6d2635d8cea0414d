# make demo: the set workflow on the bundled samples, from the file to groups
# of near-duplicates, and a plot saved to a file.
suppressPackageStartupMessages(library(Ferrolune))

path <- system.file("extdata", "samples.tsv", package = "Ferrolune")
s <- read_signatures(path)                     # a signature set, read in one pass
cat(sprintf("Ferrolune %s: read %s\n", utils::packageVersion("Ferrolune"), basename(path)))
print(s)

# A pair is a near-duplicate when each measure is within its limit: few
# differing dct bits, a small fraction of differing mw bits, and digests that
# correlate well at some shift (see vignette("finding-near-duplicates")).
within <- c(dct = 12, mw = 0.2, rd = 0.2)
cat("\nLimits:", paste(names(within), within, sep = " <= ", collapse = ", "), "\n")

pairs <- near_duplicates(s, within = within)
groups <- duplicate_groups(s, within = within)
fmt <- function(p) {
  data.frame(`video A` = p$x, `video B` = p$y, `dct bits` = p$dct,
             mw = sprintf("%.3f", p$mw), rd = sprintf("%.4f", p$rd), check.names = FALSE)
}
cat(sprintf("\n%d near-duplicate pairs (near_duplicates()):\n", nrow(pairs)))
print(fmt(pairs), row.names = FALSE)

cat("\nGroups of near-duplicates:\n")
print(groups)
members <- split(names(groups), groups)
for (g in members[lengths(members) > 1]) cat("  ", paste(g, collapse = ", "), "\n")
cat(sprintf("   and %d videos without a near-duplicate\n", sum(lengths(members) == 1)))

# Every pair once, split into known copies and unrelated videos by name.
every <- video_distances(s, s, format = "long")
every <- every[every$i < every$j, ]
source_of <- function(n) ifelse(grepl("^unrelated", n), n, sub("_.*", "", n))
kind <- ifelse(source_of(every$x) == source_of(every$y), "near-duplicates", "unrelated")
dir.create("build", showWarnings = FALSE)
png_file <- file.path(normalizePath("build"), "demo-distances.png")
grDevices::png(png_file, width = 1000, height = 700)
plot(every, within = within, by = kind, main = "Distances between the bundled samples")
invisible(grDevices::dev.off())
groups_file <- file.path(normalizePath("build"), "demo-groups.png")
grDevices::png(groups_file, width = 800, height = 650)
plot(groups, pairs = pairs, main = "Near-duplicate groups of the bundled samples")
invisible(grDevices::dev.off())
cat("\nPlots saved to:\n  ", png_file, "\n  ", groups_file, "\n", sep = "")
