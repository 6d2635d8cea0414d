# Ferrolune's side of the search benchmarks (bench/steps/40-search.sh): one
# row of the table per run, each in a fresh R process, so that the peak
# memory of a row is its own and a row that fails or is stopped leaves the
# others measured. Appends "row.key<TAB>value" lines to OUT.tsv, ending with
# "row.status<TAB>ok" (or "not measured: why"); compares what Ferrolune
# finds with what FAISS found (the files bench/faiss_search.py left in
# WORK_DIR) and records whether they are the same.
#
#   Rscript bench/search.R ROW COLLECTION_DIR WORK_DIR OUT.tsv THREADS
#
# ROW is one of range1, knn1, mw15, selfjoin, selfjoin7, selfjoin3, columns.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[[1]])), "common.R"))
args <- commandArgs(trailingOnly = TRUE)
row <- args[[1]]
coll <- args[[2]]
work <- args[[3]]
out_file <- args[[4]]
threads <- as.integer(args[[5]])

record <- recorder(out_file, row)
elapsed <- function(expr) {
  t <- now()
  force(expr)
  now() - t
}
# A long call: once, and twice more when it is short; the best time and
# the result of the first run.
best_of_long <- function(fn) {
  t <- now()
  res <- fn()
  best <- now() - t
  if (best < 20) for (r in 1:2) best <- min(best, elapsed(fn()))
  list(seconds = best, result = res)
}

# --- peak memory: the kernel's high-water mark, reset just before the call -------
status_kb <- function(field) {
  s <- readLines("/proc/self/status")
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", grep(paste0("^", field, ":"), s, value = TRUE))) * 1024
}
# Bytes the call took beyond what the process held just before it, at its
# highest: VmHWM after the call minus VmRSS before it, with the high-water
# mark reset (writing 5 to /proc/self/clear_refs) after a full collection.
peak_of <- function(fn) {
  invisible(gc(full = TRUE))
  cat("5", file = "/proc/self/clear_refs")
  before <- status_kb("VmRSS")
  t <- now()
  res <- fn()
  list(seconds = now() - t, peak = status_kb("VmHWM") - before, result = res)
}


# --- the sets, from the raw files ----------------------------------------------------
# Packed as signature_set() packs them: signature_set() on the first members
# (as lists) gives the parts and their order, each part is then replaced by
# the whole collection's, and the first members of the result must be that
# set exactly. When they are not (a layout this file does not know), the
# set is read from lists instead (slower, same result).
load_collection <- function() {
  dct <- read_file("dct.u8")
  n <- length(dct) %/% 8L
  bytes <- list(mw = read_file("mw.u8"), rd = read_file("rd.u8"), hstrada = read_file("hstrada.u8"))
  make_set(dct, bytes, sprintf("video_%07d", seq_len(n)))
}

need <- function(...) {
  missing <- setdiff(c(...), getNamespaceExports("Ferrolune"))
  if (length(missing)) {
    stop(sprintf("not measured: %s not in this build of Ferrolune",
                 paste0(missing, "()", collapse = " and ")), call. = FALSE)
  }
}
same <- function(ok) if (isTRUE(ok)) "yes" else "no"
# Pairs as one number each, sorted: (a, b) as a * n + b (0-based, exact in a double).
keys <- function(a, b, n) sort(as.numeric(a) * n + as.numeric(b))
sorted_by_ij <- function(d) !is.unsorted(as.numeric(d$i) * (max(d$j, 0) + 1) + d$j, strictly = TRUE)

# --- the rows ---------------------------------------------------------------------------
rows <- list()

# One query within dct <= 8 of 1e6, 1 thread, against FAISS flat range_search
# and MultiHash (nflip = 2): the same 50 queries, seconds per call.
rows$range1 <- function() {
  need("near_duplicates")
  s <- load_collection()
  n <- length(s)
  q <- read_file("queries.i32", "integer", 4L) + 1L
  qs <- lapply(q, function(k) s[k])
  call <- function(x) near_duplicates(x, s, within = c(dct = 8), measures = "dct", threads = 1L)
  record("seconds", best_per_call(qs, call))
  found <- lapply(qs, call)
  k <- rep(seq_along(found) - 1L, vapply(found, nrow, 1L))
  j <- unlist(lapply(found, `[[`, "j")) - 1L
  record("pairs", length(j))
  mine <- keys(k, j, n)
  for (peer in c("flat", "mh")) {
    f <- matrix(read_work(sprintf("faiss_range_%s.i32", peer)), nrow = 2L)
    record(paste0(peer, "_pairs"), ncol(f))
    record(paste0(peer, "_same"), same(identical(mine, keys(f[1, ], f[2, ], n))))
  }
}

# One query, its 10 nearest by dct, 1 thread, against FAISS flat search k = 10.
# Ties at the 10th distance may be other members at that distance: the
# distances must be the same, and the members nearer than the 10th.
same_nearest <- function(found, fi, fd, scale = 1) {
  all(vapply(seq_along(found), function(r) {
    d <- found[[r]]
    mine_d <- d[[3]]
    peer_d <- fd[r, ] / scale
    kth <- max(peer_d)
    identical(sort(mine_d), sort(peer_d)) &&
      setequal(d$j[mine_d < kth] - 1L, fi[r, peer_d < kth])
  }, TRUE))
}
rows$knn1 <- function() {
  need("nearest_videos")
  s <- load_collection()
  q <- read_file("queries.i32", "integer", 4L) + 1L
  qs <- lapply(q, function(k) s[k])
  call <- function(x) nearest_videos(x, s, k = 10L, by = "dct", measures = "dct", threads = 1L)
  record("seconds", best_per_call(qs, call))
  found <- lapply(qs, function(x) call(x)[c("i", "j", "dct")])
  fi <- matrix(read_work("faiss_knn_dct_i.i32"), ncol = 10L, byrow = TRUE)
  fd <- matrix(read_work("faiss_knn_dct_d.i32"), ncol = 10L, byrow = TRUE)
  record("flat_same", same(all(vapply(found, nrow, 1L) == 10L) && same_nearest(found, fi, fd)))
}

# 15 queries, 10 nearest by mw, at 1 and THREADS threads, against FAISS
# IndexBinaryFlat(576) at the same thread counts (mw = differing bits / 576).
rows$mw15 <- function() {
  need("nearest_videos")
  s <- load_collection()
  x <- s[read_file("mwq.i32", "integer", 4L) + 1L]
  for (t in unique(c(1L, threads))) {
    label <- if (t == 1L) "1" else "T"
    call <- function(x) nearest_videos(x, s, k = 10L, by = "mw", measures = "mw", threads = t)
    record(paste0("seconds_", label), best_per_call(list(x), call))
    d <- call(x)
    found <- lapply(split(d[c("i", "j", "mw")], d$i), identity)
    fi <- matrix(read_work(sprintf("faiss_mw_%s_i.i32", label)), ncol = 10L, byrow = TRUE)
    fd <- matrix(read_work(sprintf("faiss_mw_%s_d.i32", label)), ncol = 10L, byrow = TRUE)
    record(paste0("flat_same_", label),
           same(length(found) == 15L && all(vapply(found, nrow, 1L) == 10L) &&
                  same_nearest(found, fi, fd, scale = 576)))
  }
  if (threads == 1L) record("seconds_T", format(NA))
}

# Self-join of 1e6 within dct <= 8 at THREADS threads, against FAISS MultiHash
# (every code of a subset searched against the index, extrapolated to all).
rows$selfjoin <- function() {
  need("near_duplicates")
  s <- load_collection()
  n <- length(s)
  run <- best_of_long(function() near_duplicates(s, within = c(dct = 8), measures = "dct", threads = threads))
  d <- run$result
  record("seconds", run$seconds)
  record("pairs", nrow(d))
  record("ordered", same(all(d$i < d$j) && sorted_by_ij(d)))
  sub <- read_work("faiss_join_subset.i32") + 1L
  on_sub <- d$i %in% sub | d$j %in% sub
  f <- matrix(read_work("faiss_join_pairs.i32"), nrow = 2L)
  record("subset_pairs", sum(on_sub))
  record("mh_same", same(identical(keys(d$i[on_sub] - 1L, d$j[on_sub] - 1L, n), keys(f[1, ], f[2, ], n))))
}

# Self-join of 1e7 dct values within dct <= 6 at THREADS threads: time and
# the peak memory of the call against 2x the codes plus the pairs returned;
# the pairs of a subset against FAISS MultiHash's (not timed).
rows$selfjoin7 <- function() {
  need("near_duplicates")
  dct <- read_file("dct7.u8")
  s <- make_set(dct, list(mw = raw(), rd = raw(), hstrada = raw()), widths = c(mw = 0L, rd = 0L, hstrada = 0L))
  rm(dct)
  call <- function() near_duplicates(s, within = c(dct = 6), measures = "dct", threads = threads)
  run <- peak_of(call)
  d <- run$result
  seconds <- run$seconds
  if (seconds < 20) seconds <- min(seconds, elapsed(call()))
  record("seconds", seconds)
  record("pairs", nrow(d))
  record("ordered", same(all(d$i < d$j) && sorted_by_ij(d) && all(d$dct <= 6)))
  record("codes_bytes", length(unclass(s)$dct))
  record("pairs_bytes", as.numeric(object.size(d)))
  record("peak_bytes", run$peak)
  # The pairs with a member among the codes FAISS MultiHash searched.
  n <- length(s)
  sub <- read_work("faiss_join7_subset.i32") + 1L
  on_sub <- d$i %in% sub | d$j %in% sub
  f <- matrix(read_work("faiss_join7_pairs.i32"), nrow = 2L)
  record("subset_pairs", sum(on_sub))
  record("mh_same", same(identical(keys(d$i[on_sub] - 1L, d$j[on_sub] - 1L, n), keys(f[1, ], f[2, ], n))))
}

# Growth of the self-join with n: dct <= 8 over the first 1e6 and the first
# 3e6 codes of the 1e7 file (one generator for both), at THREADS threads,
# with the ratio of the two times. Slower than n^2 means a ratio below 9.
rows$selfjoin_growth <- function() {
  need("near_duplicates")
  dct <- read_file("dct7.u8")
  empty <- list(mw = raw(), rd = raw(), hstrada = raw())
  for (n in c(1e6, 3e6)) {
    label <- if (n == 1e6) "1e6" else "3e6"
    s <- make_set(dct[seq_len(8 * n)], empty, widths = c(mw = 0L, rd = 0L, hstrada = 0L))
    run <- best_of_long(function() near_duplicates(s, within = c(dct = 8), measures = "dct", threads = threads))
    d <- run$result
    record(paste0("seconds_", label), run$seconds)
    record(paste0("pairs_", label), nrow(d))
    record(paste0("ordered_", label), same(all(d$i < d$j) && sorted_by_ij(d) && all(d$dct <= 8)))
    rm(s, d, run)
    invisible(gc())
  }
}

# Self-join of 1e6 signatures within c(dct = 8, mw = 0.25, rd = 0.2) at
# THREADS threads; on a subset of 2e4 (whole planted groups and others),
# brute force over the full matrix (video_distances(), in blocks of rows)
# must give the same pairs and values, as must the 1e6 run's pairs among
# the subset.
rows$selfjoin3 <- function() {
  need("near_duplicates")
  s <- load_collection()
  lim <- c(dct = 8, mw = 0.25, rd = 0.2)
  run <- best_of_long(function() near_duplicates(s, within = lim, threads = threads))
  d <- run$result
  record("seconds", run$seconds)
  record("pairs", nrow(d))
  record("ordered", same(all(d$i < d$j) && sorted_by_ij(d)))

  group <- read_file("group.i32", "integer", 4L)
  set.seed(3)
  grouped <- which(group > 0)
  ids <- sample(unique(group[grouped]))
  size <- min(20000L, length(s) %/% 2L)
  take <- ids[cumsum(tabulate(group[grouped], max(group))[ids]) <= size %/% 2L]
  sub <- sort(c(which(group %in% take),
                sample(which(group == 0), size - sum(group %in% take))))
  ss <- s[sub]
  m <- length(ss)
  brute_t <- now()
  blocks <- split(seq_len(m), ceiling(seq_len(m) / 1000))
  brute <- do.call(rbind, lapply(blocks, function(b) {
    later <- b[[1]]:m
    p <- video_distances(ss[b], ss[later], format = "long", within = lim, threads = threads)
    p$i <- b[p$i]
    p$j <- later[p$j]
    p[p$i < p$j, ]
  }))
  brute <- brute[order(brute$i, brute$j), ]
  record("brute_seconds", now() - brute_t)
  record("subset", m)
  cols <- c("i", "j", "dct", "mw", "rd", "hstrada")
  as_plain <- function(p) {
    p <- p[cols]
    p$i <- as.integer(p$i)
    p$j <- as.integer(p$j)
    rownames(p) <- NULL
    as.list(p)
  }
  mine <- near_duplicates(ss, within = lim, threads = threads)
  record("brute_pairs", nrow(brute))
  record("brute_same", same(identical(as_plain(mine), as_plain(brute))))
  among <- d[d$i %in% sub & d$j %in% sub, ]
  among$i <- match(among$i, sub)
  among$j <- match(among$j, sub)
  record("full_same", same(identical(as_plain(among), as_plain(brute))))
}

# 1e6 signatures from data-frame columns (dct as hex text, mw, rd and hstrada
# as text of blank-separated bytes, names in a name column): signature_set()
# against one C pass reading the same columns into the same packed parts.
rows$columns <- function() {
  so <- compile_helpers()
  dct <- read_file("dct.u8")
  n <- length(dct) %/% 8L
  df <- data.frame(name = sprintf("video_%07d", seq_len(n)),
                   dct = .Call("ferrolune_bench_hex", dct, PACKAGE = so),
                   stringsAsFactors = FALSE)
  for (p in names(widths)) {
    df[[p]] <- .Call("ferrolune_bench_text", read_file(paste0(p, ".u8")), widths[[p]], PACKAGE = so)
  }
  rm(dct)
  ok <- tryCatch({ signature_set(df[1:3, ]); TRUE }, error = function(e) conditionMessage(e))
  if (!isTRUE(ok)) {
    stop(sprintf("not measured: signature_set() does not read a data frame in this build (%s)", ok),
         call. = FALSE)
  }
  floor_call <- function() .Call("ferrolune_bench_read_columns", df$dct, df$mw, df$rd, df$hstrada,
                                 PACKAGE = so)
  mine <- peak_of(function() signature_set(df))
  peer <- peak_of(floor_call)
  parts <- c("dct", "mw", "mw_len", "rd", "rd_len", "hstrada", "hstrada_len")
  set <- mine$result
  record("same", same(identical(unclass(set)[parts], peer$result[parts]) &&
                        identical(names(set), df$name)))
  payload <- sum(lengths(unclass(set)[c("dct", "mw", "rd", "hstrada")]))
  rm(set)
  mine$result <- peer$result <- NULL
  t_mine <- min(mine$seconds, elapsed(signature_set(df)), elapsed(signature_set(df)))
  t_peer <- min(peer$seconds, elapsed(floor_call()), elapsed(floor_call()))
  record("seconds", t_mine)
  record("floor_seconds", t_peer)
  record("payload_bytes", payload)
  record("peak_bytes", mine$peak)
  record("floor_peak_bytes", peer$peak)
}

compile_helpers <- function() {
  src <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
  dir <- file.path(work, "read_columns")
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  dir <- normalizePath(dir)
  file.copy(file.path(src, "read_columns.c"), dir, overwrite = TRUE)
  so <- file.path(dir, paste0("read_columns", .Platform$dynlib.ext))
  owd <- setwd(dir)
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", shQuote(so), "read_columns.c"),
                    stdout = FALSE, stderr = FALSE)
  setwd(owd)
  if (status != 0) stop("R CMD SHLIB failed for bench/read_columns.c", call. = FALSE)
  dyn.load(so)
  "read_columns"
}

if (is.null(rows[[row]])) stop("unknown row: ", row)
message("== ", row)
result <- tryCatch({ rows[[row]](); "ok" }, error = function(e) {
  msg <- conditionMessage(e)
  if (startsWith(msg, "not measured")) msg else paste("not measured: error:", msg)
})
record("status", gsub("[\t\n]+", " ", result))
