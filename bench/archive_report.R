# The markdown fragment of the archive benchmarks from the "key<TAB>value"
# lines of bench/steps/50-archive.sh: one table row per task, Ferrolune's
# figure, the peer's, the ratio and whether the target is met (only where
# the answers equal the peer's).
#
#   Rscript bench/archive_report.R RESULTS.tsv OUT.md
args <- commandArgs(trailingOnly = TRUE)
lines <- strsplit(readLines(args[[1]]), "\t", fixed = TRUE)
v <- stats::setNames(vapply(lines, `[`, "", 2), vapply(lines, `[`, "", 1))
num <- function(k) if (is.na(v[k])) NA_real_ else as.numeric(v[[k]])
status <- function(r) if (is.na(v[paste0(r, ".status")])) "not measured" else v[[paste0(r, ".status")]]
ms <- function(s) if (is.na(s)) "-" else if (s < 1e-3) sprintf("%.1f us", s * 1e6) else if (s < 1) sprintf("%.2f ms", s * 1e3) else sprintf("%.2f s", s)
rows <- list()
add <- function(task, target, ours, peer, ratio, met) {
  rows[[length(rows) + 1]] <<- c(task, target, ours, peer, ratio, met)
}
meets <- function(ok, same) if (isTRUE(ok) && isTRUE(unname(same) == "yes")) "yes" else "no"
x <- function(r) if (is.na(r)) "-" else sprintf("%.1fx", r)

s <- num("range1.seconds")
add("1 query within dct <= 8, archive of 1e6, warm, 1 thread, whole R call (vs FAISS flat range_search)",
    ">= 50x", ms(s), ms(num("faiss.range_flat_seconds")), x(num("faiss.range_flat_seconds") / s),
    meets(num("faiss.range_flat_seconds") / s >= 50, v["range1.same_pairs"]))
add("the same (vs FAISS IndexBinaryMultiHash, nflip = 2)", ">= 20x", ms(s), ms(num("faiss.range_mh_seconds")),
    x(num("faiss.range_mh_seconds") / s), meets(num("faiss.range_mh_seconds") / s >= 20, v["range1.same_pairs"]))
s <- num("lean1.whole_seconds")
bare <- num("lean1.bare_seconds")
add(sprintf("1 upload (a signature as read) within dct <= 8, archive of 1e6, 1 thread, one per call, whole R call, bench::mark median; the bare .Call takes %s (vs FAISS flat range_search)", ms(bare)),
    ">= 50x", ms(s), ms(num("faiss.range_flat_seconds")), x(num("faiss.range_flat_seconds") / s),
    meets(num("faiss.range_flat_seconds") / s >= 50, v["lean1.same_pairs"]))
s <- num("lean1.knn_seconds")
add("10 nearest by dct, the same upload, whole R call, bench::mark median (vs FAISS flat search, planted queries)",
    ">= 10x", ms(s), ms(num("faiss.knn_planted_seconds")), x(num("faiss.knn_planted_seconds") / s),
    meets(num("faiss.knn_planted_seconds") / s >= 10, v["lean1.same_pairs"]))
s <- num("batch1000.seconds")
add("1000 queries within c(dct = 8, mw = 0.25), archive of 1e6, 1 thread (vs FAISS flat range on dct alone)",
    ">= 100x", ms(s), ms(num("faiss.range1000_flat_seconds")), x(num("faiss.range1000_flat_seconds") / s),
    meets(num("faiss.range1000_flat_seconds") / s >= 100, v["batch1000.same_pairs"]))
for (kind in c("planted", "random")) {
  s <- num(paste0("knn10.", kind, "_seconds"))
  p <- num(paste0("faiss.knn_", kind, "_seconds"))
  target <- if (kind == "planted") 10 else 5
  add(sprintf("10 nearest by dct, 1 query (%s), archive of 1e6 (vs FAISS flat search)",
              if (kind == "planted") "with a planted copy" else "random"),
      sprintf(">= %dx", target), ms(s), ms(p), x(p / s), meets(p / s >= target, v[paste0("knn10.", kind, "_same")]))
}
s <- num("open7.open_seconds")
add("open an archive of 1e7 (files in the page cache)", "<= 0.2 s", ms(s), "-", "-",
    if (!is.na(s) && s <= 0.2) "yes" else "no")
s <- num("open7.query_after_open_seconds")
add("first query (dct <= 8) after opening the archive of 1e7", "<= 10 ms", ms(s), "-", "-",
    if (!is.na(s) && s <= 0.01) "yes" else "no")
s <- num("add7.add_seconds")
cp <- num("add7.cp_seconds")
add(sprintf("add 1e6 signatures to an archive of 1e7, fsync included (vs cp of the %.0f MB file written, then sync)",
            num("add7.segment_bytes") / 1e6),
    "<= 3x cp", ms(s), ms(cp), x(s / cp), if (!is.na(s) && s / cp <= 3) "yes" else "no")
s <- num("build.add_seconds")
cp <- num("build.cp_seconds")
add("add 1e6 signatures to an empty archive (vs cp of the file written, then sync)", "-", ms(s), ms(cp),
    x(s / cp), "-")
# The archive of 1e8 (bench/archive_1e8.R, with ARCHIVE_1E8=1): memory from
# /proc/self/status of the searching process; FAISS flat on the same codes in
# memory, 15 threads, timed on all 1000 queries where that is short, else on
# a subset and scaled to 1000.
gb <- function(b) if (is.na(b)) "-" else sprintf("%.2f GB", b / 1e9)
why <- function(r) if (status(r) == "ok") NULL else status(r)
if (is.null(why("search8")) && is.null(why("build8"))) {
  hwm <- num("search8.hwm_bytes")
  add("archive of 1e8 (generated), resident memory while searching (VmHWM of the searching R process)",
      "<= 8 GB", sprintf("%s (VmRSS at the end %s, archive %s on disk)", gb(hwm), gb(num("search8.rss_bytes")),
                         gb(num("build8.bytes"))), "-", "-", meets(hwm <= 8e9, v["search8.same_pairs"]))
  fa <- num("faiss8.all_seconds")
  fsec <- if (is.na(fa)) num("faiss8.extrapolated_1000_seconds") else fa
  fnote <- if (is.na(fa)) sprintf(" (%s queries timed, scaled to 1000)", v[["faiss8.subset_queries"]]) else ""
  fok <- v[if (is.na(fa)) "faiss8.subset_same_pairs" else "faiss8.all_same_pairs"]
  fsame <- if (isTRUE(unname(fok) == "yes")) v["search8.same_pairs"] else "no"
  s <- num("search8.cold_seconds")
  add("1000 queries within c(dct = 8, mw = 0.25) against 1e8, 15 threads, cold page cache (open included; vs FAISS flat range on dct alone, codes in memory)",
      "report", ms(s), paste0(ms(fsec), fnote), x(fsec / s), "-")
  s <- num("search8.warm_seconds")
  add("the same, warm (per query; the ratio is of the whole 1000)", "<= 0.5 ms per query, >= 300x",
      ms(s / 1000), paste0(ms(fsec), fnote), x(fsec / s),
      meets(s / 1000 <= 5e-4 && fsec / s >= 300, fsame))
} else {
  r <- if (is.null(why("build8"))) "search8" else "build8"
  for (task in c("archive of 1e8 (25 GB generated), resident memory while searching",
                 "1000 queries within c(dct = 8, mw = 0.25) against 1e8, 15 threads, cold and warm")) {
    add(task, "see the issue", status(r), "-", "-", "no")
  }
}
if (is.null(why("join8")) && is.null(why("build8"))) {
  s <- num("join8.seconds")
  hwm <- num("join8.hwm_bytes")
  add(sprintf("self-join of the 1e8 archive within dct <= 6, 15 threads (peak memory: VmHWM; %s pairs)", v[["join8.pairs"]]),
      "<= 15 min, <= 12 GB", sprintf("%s, %s", ms(s), gb(hwm)), "-", "-",
      meets(s <= 900 && hwm <= 12e9, v["join8.same_pairs"]))
} else {
  add("self-join of the 1e8 archive within dct <= 6, 15 threads", "<= 15 min, <= 12 GB",
      status(if (is.null(why("build8"))) "join8" else "build8"), "-", "-", "no")
}
tab <- do.call(rbind, rows)
out <- c("## Signature archive", "",
         sprintf("Archives written by `archive_add()` and searched in place; FAISS %s on the same codes, its indexes built before the timing, 1 thread.",
                 if (is.na(v["faiss.faiss_version"])) "" else v[["faiss.faiss_version"]]),
         "Rows: `Rscript bench/archive.R ROW ...` from `bench/steps/50-archive.sh` (`make bench`); each row is met only where its answers equal FAISS's (pairs, or the 10 nearest distances). The 1e8 rows (`bench/archive_1e8.R`, run with `ARCHIVE_1E8=1`) are met only where the pairs equal a brute force (`bench/scan_codes.c`: all 1000 queries against all 1e8 codes; for the self-join, 2000 members against all); they run on 15 threads.",
         "",
         "| task | target | Ferrolune | peer | ratio | met |", "|---|---|---|---|---|---|",
         apply(tab, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |")), "")
not <- names(v)[grepl("\\.status$", names(v)) & v != "ok"]
if (length(not)) out <- c(out, paste0("- ", sub("\\.status$", "", not), ": ", v[not]), "")
writeLines(out, args[[2]])
