# make demo: the bundled sample signatures compared all against all.
suppressPackageStartupMessages(library(Ferrolune))

sigs <- ferrolune_samples()
n <- length(sigs)
cat(sprintf("Ferrolune %s: %d sample video signatures, %d pairs compared.\n\n",
            utils::packageVersion("Ferrolune"), n, n * (n - 1) / 2))

pairs <- utils::combn(n, 2)
d <- t(apply(pairs, 2, function(p) video_distance(sigs[[p[1]]], sigs[[p[2]]])))
tab <- data.frame(a = names(sigs)[pairs[1, ]], b = names(sigs)[pairs[2, ]],
                  dct = d[, 1], mw = d[, 2], rd = d[, 3], hstrada = d[, 4])
# A pair is a near-duplicate when its hashes are close: few dct bits, a small
# fraction of mw bits, and a digest that correlates at some shift.
tab$near_duplicate <- tab$dct <= 12 & tab$mw >= 0 & tab$mw <= 0.2 & tab$rd <= 0.2
tab <- tab[order(!tab$near_duplicate, tab$dct, tab$mw), ]

fmt <- function(rows) {
  data.frame(`video A` = rows$a, `video B` = rows$b, `dct bits` = rows$dct,
             `mw` = sprintf("%.3f", rows$mw), `rd` = sprintf("%.3f", rows$rd),
             `hstrada` = rows$hstrada, check.names = FALSE)
}
cat("Near-duplicates (dct <= 12 bits, mw <= 0.2, rd <= 0.2):\n")
print(fmt(tab[tab$near_duplicate, ]), row.names = FALSE)
cat("\nThe closest of the other", sum(!tab$near_duplicate), "pairs:\n")
print(fmt(utils::head(tab[!tab$near_duplicate, ], 8)), row.names = FALSE)

cat("\ndct bit distance, all against all (columns numbered as the rows):\n")
m <- matrix(0L, n, n, dimnames = list(names(sigs), names(sigs)))
m[t(pairs)] <- as.integer(d[, 1])
m[t(pairs[2:1, ])] <- as.integer(d[, 1])
dimnames(m) <- list(sprintf("%2d %s", seq_len(n), names(sigs)), seq_len(n))
print(m)
