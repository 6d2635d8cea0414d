# Sets are checked (once, in C++) before any method uses them: damaged parts
# are refused with the "damaged" message, later layouts with a message that
# says so, and sets saved before layouts had a version still read.

damaged_copy <- function(s, change) structure(change(unclass(s)), class = "ferrolune_set")

test_that("every method refuses a damaged set before using it", {
  s <- signature_set(ferrolune_samples())
  damage <- list(
    "mw_len[1] 2^27" = function(p) { p$mw_len[1] <- 2L^27L; p },
    "mw_len[1] INT_MAX" = function(p) { p$mw_len[1] <- .Machine$integer.max; p },
    "rd_len NA" = function(p) { p$rd_len[2] <- NA; p },
    "names too short" = function(p) { p$names <- p$names[1:3]; p },
    "names not text" = function(p) { p$names <- seq_along(p$names); p },
    "dct not whole" = function(p) { p$dct <- p$dct[-1]; p },
    "hstrada missing" = function(p) { p$hstrada <- NULL; p },
    "lengths as doubles" = function(p) { p$mw_len <- as.double(p$mw_len); p })
  methods <- list(
    length = length, names = names, print = function(x) capture.output(print(x)),
    format = format, summary = summary, as.list = as.list, "[" = function(x) x[1:2],
    "[[" = function(x) x[[1]], "c()" = function(x) c(x, x), "c() after a good set" = function(x) c(s, x),
    "[<-" = function(x) { x[1] <- s[2]; x }, "names<-" = function(x) { names(x) <- NULL; x },
    video_distances = function(x) video_distances(x, s, "dct", format = "long"),
    video_dist = function(x) video_dist(x, "dct"))
  for (d in names(damage)) {
    bad <- damaged_copy(s, damage[[d]])
    for (m in names(methods)) {
      e <- tryCatch(methods[[m]](bad), error = identity)
      expect_s3_class(e, "std::invalid_argument")
      expect_match(conditionMessage(e), "^the signature set is damaged: ", label = paste(d, m))
    }
  }
  expect_identical(error_text(length(structure(list(1), class = "ferrolune_set"))),
                   "the signature set is damaged: its parts have no names")
  expect_identical(error_text(length(structure(1:3, class = "ferrolune_set"))),
                   "not a prepared signature set")
})

test_that("byte counts that add up to the bytes only modulo 2^32 are refused", {
  s <- signature_set(ferrolune_samples())
  big <- c(s, s, s, s)  # 72 members: counts are summed in blocks of 64, then the rest
  for (at in list(1:3, 70:72, c(1, 2, 70))) {
    bad <- damaged_copy(big, function(p) {
      p$mw_len[at] <- p$mw_len[at] + c(2147483548L, 2147483548L, 200L)
      p
    })
    for (f in list(length, function(x) video_distances(x, big, "dct"),
                   function(x) near_duplicates(x, within = c(dct = 8)))) {
      expect_identical(error_text(f(bad)), "the signature set is damaged: lengths and bytes do not match")
    }
  }
})

test_that("list names or member names held in an ALTREP wrapper are read as they are", {
  s <- signature_set(ferrolune_samples())
  wrap <- function(v) .Internal(wrap_meta(v, 0L, 0L))  # what R makes of some copies
  p <- unclass(s)
  p$names <- wrap(p$names)
  w <- p
  attributes(w) <- list(names = wrap(names(p)), class = "ferrolune_set")
  expect_identical(w, s)
  f <- tempfile(fileext = ".rds")
  on.exit(unlink(f))
  saveRDS(w, f)
  for (x in list(w, readRDS(f))) {
    expect_identical(length(x), 18L)
    expect_identical(x[c("city", "beach")], s[c("city", "beach")])
    expect_identical(c(x[1:2], x[3]), s[1:3])
    expect_identical(as.list(x), as.list(s))
    expect_identical(video_dist(x, "dct"), video_dist(s, "dct"))
  }
})

test_that("a set carries its layout version; later ones are refused, older ones read", {
  s <- signature_set(ferrolune_samples())
  expect_identical(unclass(s)$version, Ferrolune:::native_constants()$set_version)
  dir <- tempfile("sets")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # As a later Ferrolune might write one: a higher version, parts renamed.
  later <- unclass(s)
  later$version <- later$version + 1L
  names(later)[names(later) == "mw"] <- "mw_bytes"
  saveRDS(structure(later, class = "ferrolune_set"), file.path(dir, "later.rds"))
  # As Ferrolune wrote sets before they carried a version.
  earlier <- unclass(s)
  earlier$version <- NULL
  saveRDS(structure(earlier, class = "ferrolune_set"), file.path(dir, "earlier.rds"))

  from_later <- readRDS(file.path(dir, "later.rds"))
  text <- sprintf("the signature set was saved by a later version of Ferrolune (layout %d); ",
                  later$version)
  for (f in list(length, print, as.list, function(x) video_distances(x, s, "rd"))) {
    e <- tryCatch(f(from_later), error = identity)
    expect_s3_class(e, "std::invalid_argument")
    expect_true(startsWith(conditionMessage(e), text), label = conditionMessage(e))
  }
  expect_match(error_text(length(damaged_copy(s, function(p) { p$version <- "1"; p }))),
               "^the signature set is damaged: ")

  from_earlier <- readRDS(file.path(dir, "earlier.rds"))
  expect_identical(video_distances(from_earlier, s), video_distances(s, s))
  expect_identical(as.list(from_earlier), as.list(s))
  expect_identical(c(from_earlier[1:2], s[3]), s[1:3])  # written anew, with the version
})

test_that("randomly damaged sets end in a value or a classed error in every method", {
  s <- signature_set(ferrolune_samples()[1:5])
  parts <- unclass(s)
  set.seed(12)
  replacement <- function() {
    switch(sample(8, 1), NULL, integer(), c(1L, NA), -3L, .Machine$integer.max, as.raw(1:9),
           c("a", "b"), list(1L))
  }
  damage <- function(p) {
    k <- sample(length(p), 1)
    switch(sample(6, 1),
      { p[[k]] <- replacement(); p },
      { p[k] <- NULL; p },
      { if (length(p[[k]])) p[[k]] <- p[[k]][-sample(length(p[[k]]), 1)]; p },
      { p[[k]] <- c(p[[k]], p[[k]][1]); p },
      { v <- p[[k]]; if (is.integer(v) && length(v)) v[sample(length(v), 1)] <- sample(c(NA, -1L, 2L^30), 1); p[[k]] <- v; p },
      { names(p)[k] <- sample(c("", "dct", "mw_len", "names", "other"), 1); p })
  }
  methods <- list(length, names, format, summary, as.list, function(x) x[[1]], function(x) x[2:1],
                  function(x) c(x, x), function(x) video_dist(x, c("mw", "rd", "hstrada")),
                  function(x) video_distances(s, x, "hstrada"), function(x) { names(x) <- NULL; x })
  outcomes <- character()
  for (round in 1:150) {
    p <- parts
    for (d in seq_len(sample(3, 1))) p <- damage(p)
    bad <- structure(p, class = "ferrolune_set")
    for (f in methods) {
      got <- tryCatch({ f(bad); "value" }, error = function(e) {
        if (inherits(e, "std::invalid_argument")) "refused" else paste(class(e)[1], conditionMessage(e))
      })
      outcomes <- c(outcomes, got)
      expect_true(got %in% c("value", "refused"), label = got)
    }
  }
  expect_true(all(c("value", "refused") %in% outcomes))
})
