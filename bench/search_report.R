# The markdown fragment of the search benchmarks (bench/steps/40-search.sh)
# from the "key<TAB>value" lines of bench/faiss_search.py and bench/search.R.
# Every figure comes from those lines; a row whose figures are missing says
# "not measured" and is not met.
#
#   Rscript bench/search_report.R RESULTS.tsv COLLECTION_DIR THREADS OUT.md
args <- commandArgs(trailingOnly = TRUE)
tsv <- args[[1]]
coll <- args[[2]]
threads <- as.integer(args[[3]])
out <- args[[4]]

lines <- strsplit(readLines(tsv), "\t", fixed = TRUE)
lines <- lines[lengths(lines) == 2L]
vals <- list()
for (l in lines) vals[[l[[1]]]] <- l[[2]]  # the last value of a key counts
get <- function(key) if (is.null(vals[[key]])) NA_character_ else vals[[key]]
num <- function(key) suppressWarnings(as.numeric(get(key)))
status <- function(row) {
  s <- get(paste0(row, ".status"))
  if (is.na(s)) "not measured: the row did not run" else s
}
ok <- function(row) identical(status(row), "ok")
yes <- function(key) identical(get(key), "yes")

fmt_time <- function(s) {
  if (is.na(s)) return("-")
  if (s < 1e-3) sprintf("%.1f us", s * 1e6) else if (s < 1) sprintf("%.2f ms", s * 1e3) else sprintf("%.2f s", s)
}
fmt_mb <- function(b) if (is.na(b)) "-" else if (abs(b) < 1e7) sprintf("%.2f MB", b / 1e6) else sprintf("%.0f MB", b / 1e6)
fmt_ratio <- function(r) if (is.na(r)) "-" else if (r >= 100) sprintf("%.0fx", r) else sprintf("%.2fx", r)
fmt_count <- function(k) if (is.na(k)) "-" else format(k, big.mark = ",", scientific = FALSE)
met <- function(...) {
  conds <- c(...)
  if (length(conds) == 0 || anyNA(conds) || !all(conds)) "no" else "yes"
}

table <- character()
add <- function(what, ours, peer, ratio, target, is_met) {
  table <<- c(table, sprintf("| %s | %s | %s | %s | %s | %s |", what, ours, peer, ratio, target, is_met))
}
not_measured <- function(what, row, peer, target) add(what, status(row), peer, "-", target, "no")
T <- threads
# The sizes, as the collection has them (1e6 and 1e7 unless SEARCH_N, SEARCH_N7 say otherwise).
lab <- function(k) if (is.na(k)) "?" else sub("e\\+0*", "e", format(k, scientific = TRUE))
N <- lab(file.size(file.path(coll, "dct.u8")) / 8)
N7 <- lab(file.size(file.path(coll, "dct7.u8")) / 8)
at_t <- sprintf("%d threads", T)
notes <- character()
note <- function(...) notes <<- c(notes, paste0("- ", ...))

# --- one query within dct <= 8 ----------------------------------------------------
what <- paste0("1 query within dct <= 8 of ", N, ", 1 thread")
f_flat <- num("faiss.faiss_range_flat_seconds")
f_mh <- num("faiss.faiss_range_mh_seconds")
if (ok("range1")) {
  s <- num("range1.seconds")
  add(what, paste(fmt_time(s), "per query"), paste("FAISS flat `range_search`:", fmt_time(f_flat)),
      fmt_ratio(f_flat / s), ">= 100x", met(f_flat / s >= 100, yes("range1.flat_same")))
  add(paste0(what, ", against MultiHash"), paste(fmt_time(s), "per query"),
      paste("FAISS `IndexBinaryMultiHash(64, 4, 16)`, nflip = 2:", fmt_time(f_mh)),
      fmt_ratio(f_mh / s), ">= 20x", met(f_mh / s >= 20, yes("range1.mh_same")))
  note(sprintf("Single dct queries: Ferrolune found %s pairs for the 50 queries; FAISS flat %s (the same set: %s), MultiHash %s (the same set: %s).",
               fmt_count(num("range1.pairs")), fmt_count(num("range1.flat_pairs")), get("range1.flat_same"),
               fmt_count(num("range1.mh_pairs")), get("range1.mh_same")))
} else {
  not_measured(what, "range1", paste("FAISS flat `range_search`:", fmt_time(f_flat)), ">= 100x")
  not_measured(paste0(what, ", against MultiHash"), "range1",
               paste("FAISS `IndexBinaryMultiHash(64, 4, 16)`, nflip = 2:", fmt_time(f_mh)), ">= 20x")
}

# --- 10 nearest by dct -------------------------------------------------------------
what <- paste0("1 query, 10 nearest by dct, ", N, ", 1 thread")
f <- num("faiss.faiss_knn_dct_seconds")
peer <- paste("FAISS flat `search` k=10:", fmt_time(f))
if (ok("knn1")) {
  s <- num("knn1.seconds")
  add(what, paste(fmt_time(s), "per query"), peer, fmt_ratio(f / s), ">= 5x", met(f / s >= 5, yes("knn1.flat_same")))
  note(sprintf("10 nearest by dct, the same 50 queries: the same distances as FAISS and the same members nearer than the 10th distance: %s.",
               get("knn1.flat_same")))
} else not_measured(what, "knn1", peer, ">= 5x")

# --- 15 queries, 10 nearest by mw ----------------------------------------------------
for (label in c("1", "T")) {
  nt <- if (label == "1") 1L else T
  what <- sprintf("15 queries, 10 nearest by mw, %s, %d thread%s", N, nt, if (nt == 1) "" else "s")
  if (label == "T" && T == 1L) next
  f <- num(sprintf("faiss.faiss_mw_%s_seconds", label))
  peer <- sprintf("FAISS `IndexBinaryFlat(576)`, %d thread%s: %s", nt, if (nt == 1) "" else "s", fmt_time(f))
  if (ok("mw15")) {
    s <- num(paste0("mw15.seconds_", label))
    add(what, fmt_time(s), peer, fmt_ratio(f / s), ">= 2x",
        met(f / s >= 2, yes(paste0("mw15.flat_same_", label))))
  } else not_measured(what, "mw15", peer, ">= 2x")
}
if (ok("mw15")) {
  note(sprintf("10 nearest by mw: the same distances as FAISS (differing bits / 576) and the same members nearer than the 10th: %s at 1 thread, %s at %s.",
               get("mw15.flat_same_1"), get("mw15.flat_same_T"), at_t))
}

# --- self-join within dct <= 8 ---------------------------------------------------
what <- sprintf("self-join of %s within dct <= 8, %s", N, at_t)
f <- num("faiss.faiss_join_seconds")
searched <- num("faiss.faiss_join_codes_searched")
peer <- sprintf("FAISS MultiHash exact, %s: %s%s", at_t, fmt_time(f),
                if (!is.na(searched) && searched < num("faiss.n")) " (extrapolated, see below)" else "")
if (ok("selfjoin")) {
  s <- num("selfjoin.seconds")
  add(what, sprintf("%s, %s pairs", fmt_time(s), fmt_count(num("selfjoin.pairs"))), peer, fmt_ratio(f / s),
      ">= 20x; <= 5 s", met(f / s >= 20, s <= 5, yes("selfjoin.mh_same"), yes("selfjoin.ordered")))
  note(sprintf("Self-join within dct <= 8: of Ferrolune's pairs, %s have a member among the codes FAISS searched; FAISS found %s such pairs (the same set: %s). Every pair has i < j, sorted by i then j: %s.",
               fmt_count(num("selfjoin.subset_pairs")), fmt_count(num("faiss.faiss_join_pairs")),
               get("selfjoin.mh_same"), get("selfjoin.ordered")))
} else not_measured(what, "selfjoin", peer, ">= 20x; <= 5 s")
if (!is.na(searched) && searched < num("faiss.n")) {
  note(sprintf("FAISS MultiHash searched %s random codes of the %s against the index of all of them (%s at %s); its time for all %s is extrapolated linearly from that (its cost is linear in the codes searched).",
               fmt_count(searched), N, fmt_time(num("faiss.faiss_join_seconds_measured")), at_t, N))
}

# --- self-join of 1e7 dct values --------------------------------------------------------
what <- sprintf("self-join of %s dct values within dct <= 6, %s", N7, at_t)
if (ok("selfjoin7")) {
  s <- num("selfjoin7.seconds")
  codes <- num("selfjoin7.codes_bytes")
  pairs_b <- num("selfjoin7.pairs_bytes")
  peak <- num("selfjoin7.peak_bytes")
  limit <- 2 * (codes + pairs_b)
  add(what, sprintf("%s, %s pairs", fmt_time(s), fmt_count(num("selfjoin7.pairs"))),
      sprintf("FAISS MultiHash (nflip = 1) on %s codes, not timed: same pairs: %s",
              fmt_count(num("faiss.faiss_join7_codes_searched")), get("selfjoin7.mh_same")),
      "-", "<= 10 s", met(s <= 10, yes("selfjoin7.ordered"), yes("selfjoin7.mh_same")))
  add(paste0(what, ", peak memory"), fmt_mb(peak),
      sprintf("2 x (codes (%s) + pairs returned (%s)) = %s", fmt_mb(codes), fmt_mb(pairs_b), fmt_mb(limit)),
      sprintf("%.2f of that", peak / limit), "<= 1", met(peak <= limit))
  note(sprintf("Self-join of the %s dct values: %s pairs, each with i < j and a dct of at most 6, sorted by i then j: %s. Of them, %s have a member among %s random codes that FAISS MultiHash searched (untimed); FAISS found %s such pairs (the same set: %s).",
               N7, fmt_count(num("selfjoin7.pairs")), get("selfjoin7.ordered"),
               fmt_count(num("selfjoin7.subset_pairs")), fmt_count(num("faiss.faiss_join7_codes_searched")),
               fmt_count(num("faiss.faiss_join7_pairs")), get("selfjoin7.mh_same")))
} else {
  not_measured(what, "selfjoin7", "-", "<= 10 s")
  not_measured(paste0(what, ", peak memory"), "selfjoin7", "-", "<= 2x (codes + pairs)")
}

# --- growth of the self-join with n ---------------------------------------------------------
what <- sprintf("self-join within dct <= 8 of the first 1e6 and 3e6 of the %s dct values, %s", N7, at_t)
if (ok("selfjoin_growth")) {
  s1 <- num("selfjoin_growth.seconds_1e6")
  s3 <- num("selfjoin_growth.seconds_3e6")
  add(what, sprintf("%s (%s pairs); %s (%s pairs)", fmt_time(s1), fmt_count(num("selfjoin_growth.pairs_1e6")),
                    fmt_time(s3), fmt_count(num("selfjoin_growth.pairs_3e6"))),
      "n^2 would be 9x", sprintf("3e6 / 1e6: %.2f", s3 / s1), "<= 6",
      met(s3 / s1 <= 6, yes("selfjoin_growth.ordered_1e6"), yes("selfjoin_growth.ordered_3e6")))
} else not_measured(what, "selfjoin_growth", "n^2 would be 9x", "3e6 / 1e6 <= 6")

# --- self-join within three limits -------------------------------------------------------
what <- sprintf("self-join of %s signatures within `c(dct = 8, mw = 0.25, rd = 0.2)`, %s", N, at_t)
if (ok("selfjoin3")) {
  s <- num("selfjoin3.seconds")
  add(what, sprintf("%s, %s pairs", fmt_time(s), fmt_count(num("selfjoin3.pairs"))),
      sprintf("brute force over the full matrix of a %s subset: %s, same pairs and values: %s",
              fmt_count(num("selfjoin3.subset")), fmt_time(num("selfjoin3.brute_seconds")), get("selfjoin3.brute_same")),
      "-", "same pairs; <= 10 s",
      met(s <= 10, yes("selfjoin3.brute_same"), yes("selfjoin3.full_same"), yes("selfjoin3.ordered")))
  note(sprintf("Three limits: the subset holds whole planted groups and random others; brute force (`video_distances(format = \"long\", within = ...)` in blocks of rows, every entry of the matrix computed) found %s pairs, `near_duplicates()` on the subset the same pairs and values: %s; the %s run's pairs among the subset the same: %s.",
               fmt_count(num("selfjoin3.brute_pairs")), get("selfjoin3.brute_same"), N, get("selfjoin3.full_same")))
} else not_measured(what, "selfjoin3", "brute force over the full matrix (on a 2e4 subset)", "same pairs; <= 10 s")

# --- sets from data-frame columns ----------------------------------------------------------
what <- paste(N, "signatures from data-frame columns")
if (ok("columns")) {
  s <- num("columns.seconds")
  f <- num("columns.floor_seconds")
  payload <- num("columns.payload_bytes")
  peak <- num("columns.peak_bytes")
  add(what, fmt_time(s), sprintf("one C pass reading them: %s", fmt_time(f)), fmt_ratio(s / f), "<= 1.5x",
      met(s / f <= 1.5, yes("columns.same")))
  add(paste0(what, ", peak memory"), fmt_mb(peak),
      sprintf("payload %s (the C pass: %s)", fmt_mb(payload), fmt_mb(num("columns.floor_peak_bytes"))),
      sprintf("%.2fx payload", peak / payload), "<= 1.3x payload", met(peak / payload <= 1.3))
  note(sprintf("Data-frame columns: dct as 16 hex digits, mw, rd and hstrada as text of blank-separated bytes, names from a `name` column; the set is the same as the C pass's packing, names included: %s.",
               get("columns.same")))
} else {
  not_measured(what, "columns", "one C pass reading them", "<= 1.5x")
  not_measured(paste0(what, ", peak memory"), "columns", "payload", "<= 1.3x payload")
}

described <- if (file.exists(file.path(coll, "done"))) trimws(readLines(file.path(coll, "done"))[[1]]) else "unknown"
header <- c(
  sprintf("## Near-duplicate search (%s; %s)", described, at_t),
  "",
  paste0("Random signatures (dct 16 hex digits, mw 72, rd 40, hstrada 128 bytes) with planted groups of 2 to 5 ",
         "variants (`bench/make_collection.py`); FAISS ", get("faiss.faiss_version"), " on the same codes in the same run. ",
         "Ratios are the peer's time over Ferrolune's, but for data-frame columns, Ferrolune's over the C pass's. ",
         "Single queries: the mean per call over the same 50 queries (members of planted groups), the best of 5 rounds; ",
         "FAISS's indexes are built before timing, Ferrolune is timed as it is called (with any index it makes). ",
         "Long calls: the best of 3 runs when one run takes under 20 s. Peak memory: the process's high-water mark ",
         "(VmHWM, reset through /proc/self/clear_refs) during the call minus its resident memory just before it. ",
         "A row is met only when its peers find the same pairs."),
  ""
)
if (T < 15) {
  header <- c(header, sprintf("This machine has %d cores: the rows for 15 threads ran at %d.", T, T), "")
}
body <- c("| what | Ferrolune | peer (same run) | ratio | target | met |", "|---|---|---|---|---|---|", table, "")
writeLines(c(header, body, "Checks and notes:", "", notes, ""), out)
