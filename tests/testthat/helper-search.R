# Fixtures for the search tests: signatures in planted groups of
# near-duplicates, and brute-force answers from the full matrices of
# video_distances() (which the set tests check against video_distance()).

search_measures <- c("dct", "mw", "rd", "hstrada")

# n signatures: groups of 1-5 variants of a base (1-8 dct bits flipped, a
# few mw bytes, small rd and hstrada changes), some dct values repeated
# exactly, and about one in eight with an mw of another length (so mw is -1
# against most others).
planted_signatures <- function(n, seed, named = TRUE) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  hex <- c(0:9, letters[1:6])
  flip <- function(digits, bits) {
    for (b in seq_len(bits)) {
      p <- sample.int(16, 1)
      v <- bitwXor(match(digits[[p]], hex) - 1L, 2L^sample(0:3, 1))
      digits[[p]] <- hex[[v + 1L]]
    }
    digits
  }
  out <- list()
  while (length(out) < n) {
    base <- list(dct = sample(hex, 16, TRUE), mw = sample(0:255, 12, TRUE),
                 rd = sample(0:255, 10, TRUE), hstrada = sample(0:255, 16, TRUE))
    for (v in seq_len(sample(1:5, 1))) {
      s <- base
      if (v > 1) {
        s$dct <- flip(s$dct, sample(0:8, 1))
        k <- sample.int(12, sample(0:2, 1))
        s$mw[k] <- sample(0:255, length(k), TRUE)
        s$rd <- pmin(255L, s$rd + sample(0:3, 10, TRUE))
        s$hstrada <- pmax(0L, s$hstrada - sample(0:20, 16, TRUE))
      }
      if (runif(1) < 0.125) s$mw <- c(s$mw, 1L)
      out[[length(out) + 1]] <- list(dct = paste(s$dct, collapse = ""), mw = s$mw, rd = s$rd,
                                     hstrada = s$hstrada)
    }
  }
  out <- out[seq_len(n)]
  if (named) names(out) <- sprintf("clip%03d", seq_len(n))
  signature_set(out)
}

# The four matrices of every pair (y NULL: x with itself).
all_pairs <- function(x, y) video_distances(x, if (is.null(y)) x else y)

frame <- function(columns) {
  structure(columns, class = "data.frame", row.names = .set_row_names(length(columns[[1]])))
}

names_at <- function(s, pos) if (is.null(names(s))) rep(NA_character_, length(pos)) else names(s)[pos]

brute_near <- function(x, y, within, columns = search_measures) {
  m <- all_pairs(x, y)
  keep <- matrix(TRUE, length(x), if (is.null(y)) length(x) else length(y))
  # The package's one rule for a value within a limit (0 up to rounding).
  for (nm in names(within)) keep <- keep & Ferrolune:::within_limit(m[[nm]], within[[nm]])
  if (is.null(y)) keep[lower.tri(keep, diag = TRUE)] <- FALSE
  w <- which(keep, arr.ind = TRUE)
  w <- w[order(w[, 1], w[, 2]), , drop = FALSE]
  i <- as.integer(w[, 1])
  j <- as.integer(w[, 2])
  out <- list(i = i, j = j, x = names_at(x, i), y = names_at(if (is.null(y)) x else y, j))
  for (c in search_measures[search_measures %in% c(columns, names(within))]) {
    out[[c]] <- m[[c]][cbind(i, j)]
  }
  # The limits kept with the pairs (for plot()), in the measures' order.
  limits <- unlist(within)[intersect(search_measures, names(within))]
  pairs <- Ferrolune:::new_pairs(frame(out),
                                 within = as.list(stats::setNames(as.double(limits), names(limits))))
  # The pairs of one set carry its members (for duplicate_groups()).
  if (is.null(y)) attr(pairs, "members") <- list(length = length(x), names = names(x))
  pairs
}

brute_nearest <- function(x, y, k, by, columns = search_measures) {
  m <- all_pairs(x, y)
  rows <- lapply(seq_len(length(x)), function(i) {
    v <- m[[by]][i, ]
    key <- if (by == "mw") ifelse(v < 0, Inf, v) else v
    j <- seq_along(v)
    if (is.null(y)) {
      key <- key[-i]
      j <- j[-i]
    }
    o <- order(key, j)[seq_len(min(k, length(j)))]
    j[o]
  })
  i <- rep(seq_len(length(x)), lengths(rows))
  j <- as.integer(unlist(rows))
  if (!length(j)) i <- j <- integer()
  out <- list(i = as.integer(i), j = j, rank = as.integer(unlist(lapply(lengths(rows), seq_len))),
              x = names_at(x, i), y = names_at(if (is.null(y)) x else y, j))
  if (!length(out$rank)) out$rank <- integer()
  for (c in search_measures[search_measures %in% c(columns, by)]) out[[c]] <- m[[c]][cbind(i, j)]
  frame(out)
}

# Components of the pairs' graph, numbered by first member.
brute_groups <- function(x, within) {
  p <- brute_near(x, NULL, within)
  g <- seq_len(length(x))
  repeat {
    low <- pmin(g[p$i], g[p$j])
    if (all(g[p$i] == low & g[p$j] == low)) break
    for (k in seq_along(low)) g[c(p$i[k], p$j[k])] <- min(g[c(p$i[k], p$j[k])], low[k])
    g <- g[g]  # follow labels to their smallest
  }
  out <- match(g, unique(g))
  names(out) <- names(x)
  Ferrolune:::new_groups(out)
}

# The calls of the package's function `name` (its first argument, the
# tile, and whether it got a progress function) while `expr` runs as if a
# progress bar were due (every search estimated long); expr's value must
# be `want`.
calls_under_progress <- function(name, expr, want) {
  force(want)
  ns <- asNamespace("Ferrolune")
  replace <- function(name, value) {
    unlockBinding(name, ns)
    assign(name, value, ns)
    lockBinding(name, ns)
  }
  real <- get(name, ns)
  real_want <- get("want_progress", ns)
  calls <- list()
  replace("want_progress", function(seconds) TRUE)
  replace(name, function(...) {
    args <- list(...)
    calls[[length(calls) + 1]] <<- list(tile = args[[1]], progress = is.function(args$progress))
    real(...)
  })
  old <- options(ferrolune.progress = TRUE, cli.progress_show_after = Inf)
  on.exit({
    replace("want_progress", real_want)
    replace(name, real)
    options(old)
  })
  testthat::expect_identical(expr, want)
  calls
}
