# The markdown fragment of bench/steps/55-distributions.sh from its results.
#
#   Rscript bench/distributions_report.R RESULTS.tsv N OUT.md
args <- commandArgs(trailingOnly = TRUE)
tab <- utils::read.delim(args[[1]], header = FALSE, col.names = c("key", "value"),
                         colClasses = "character", quote = "")
n <- as.numeric(args[[2]])
out <- args[[3]]
get <- function(key) {
  v <- tab$value[tab$key == key]
  if (length(v) == 0) NA_character_ else v[[length(v)]]
}
num <- function(key) suppressWarnings(as.numeric(get(key)))
us <- function(s) if (is.na(s)) "–" else if (s >= 1) sprintf("%.2f s", s) else sprintf("%.0f µs", s * 1e6)
ratio <- function(a, b) if (is.na(a) || is.na(b)) "–" else sprintf("%.2fx", a / b)
kinds <- c(uniform = "uniform bits", biased16 = "16 bits set with p = 0.9",
           biased32 = "32 bits set with p = 0.97", clustered = "60% within 1-4 bits of 1,000 centres",
           copies = "10% exact copies of 1,000 codes")
lines <- c(
  "## Searches on collections that are not uniform bits (`55-distributions.sh`)", "",
  sprintf(paste0("%s signatures of each kind (`make_distributions.py`), the same members as a set and as an ",
                 "archive of one segment (its index kept in the file). Every figure is a whole R call on ",
                 "1 thread; one run. The floor is the AVX-512 VPOPCNTQ scan of the bare codes ",
                 "(`floor.c`, one `.Call` per query, the 1000 uploads one `.Call` each); FAISS is ",
                 "`IndexBinaryFlat` on 1 thread. Target: no search slower than 1.2x the floor, and the ",
                 "archive's self-join and groups within 1.2x the set's."), format(n, big.mark = ",", scientific = FALSE)), "",
  "| collection | search | queries | threads | set | archive | scan floor | FAISS flat | set / floor | archive / floor | archive / set | archive same as set | met |",
  "|---|---|---|---|---|---|---|---|---|---|---|---|---|")
notes <- character()
for (k in names(kinds)) {
  ok <- identical(get(paste0(k, ".status")), "ok")
  same <- get(paste0(k, ".same_answers"))
  same <- if (is.na(same)) "–" else same
  row <- function(what, calls, key, floor_key, faiss_key, vs_set = FALSE) {
    s <- num(sprintf("%s.set_%s_seconds", k, key))
    a <- num(sprintf("%s.archive_%s_seconds", k, key))
    f <- if (is.na(floor_key)) NA_real_ else num(sprintf("%s.floor_%s_seconds", k, floor_key))
    fa <- if (is.na(faiss_key)) NA_real_ else num(sprintf("faiss.%s.%s_seconds", k, faiss_key))
    status <- get(sprintf("%s.set_%s_status", k, key))
    if (!is.na(status)) notes <<- c(notes, sprintf("%s, %s: %s.", kinds[[k]], what, status))
    met <- if (!ok || is.na(s) || is.na(a) || !identical(same, "yes")) "no"
           else if (vs_set) (if (a <= 1.2 * s) "yes" else "no")
           else if (!is.na(f) && max(s, a) <= 1.2 * f) "yes" else "no"
    sprintf("| %s | %s | %s | 1 | %s | %s | %s | %s | %s | %s | %s | %s | %s |", kinds[[k]], what, calls,
            us(s), us(a), us(f), us(fa), ratio(s, f), ratio(a, f), ratio(a, s), same, met)
  }
  lines <- c(lines,
    row("within dct 8", "one per call", "range1", "range1", "range1"),
    row("nearest 10 by dct", "one per call", "knn1", "range1", "knn1"),
    row("1000 uploads within dct 8, mw 0.25", "batched (1000)", "batch", "batch", "batch"),
    row("self-join within dct 6, mw 0.2", "every member", "selfjoin", NA, NA, vs_set = TRUE),
    row("groups within dct 12, mw 0.2, rd 0.2", "every member", "groups", NA, NA, vs_set = TRUE))
  if (!ok) lines <- c(lines, sprintf("\n%s: %s\n", kinds[[k]], get(paste0(k, ".status"))))
}
pairs <- vapply(names(kinds), function(k) {
  sprintf("%s: %s (FAISS %s)", k, get(paste0(k, ".batch_dct8_pairs")), get(paste0("faiss.", k, ".batch_pairs")))
}, "")
if (length(notes)) lines <- c(lines, "", paste(notes, collapse = " "))
lines <- c(lines, "",
  paste0("The nearest-10 row's floor is the range scan's (a scan keeping the 10 nearest reads the same codes). ",
         "FAISS's batch column is its range search of the 1000 uploads within dct 8 (no mw limit). Pairs within dct 8 ",
         "of the 1000 uploads, Ferrolune and FAISS: ", paste(pairs, collapse = "; "), "."), "")
writeLines(lines, out)
