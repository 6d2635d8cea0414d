# Sets are checked (once, in C++) before any method uses them: damaged parts
# are refused with the "damaged" message, later layouts with a message that
# says so, and sets saved before layouts had a version still read.

damaged_copy <- function(s, change) structure(change(unclass(s)), class = "ferrolune_set")

test_that("every method refuses a damaged set before reading what is damaged", {
  s <- signature_set(ferrolune_samples())
  # Damage to the layout of the parts: every method sees it.
  layout <- list(
    "mw_len[1] 2^27 (a double)" = function(p) { p$mw_len[1] <- 2L^27L; p },
    "names too short" = function(p) { p$names <- p$names[1:3]; p },
    "names not text" = function(p) { p$names <- seq_along(p$names); p },
    "dct not whole" = function(p) { p$dct <- p$dct[-1]; p },
    "hstrada missing" = function(p) { p$hstrada <- NULL; p },
    "lengths as doubles" = function(p) { p$mw_len <- as.double(p$mw_len); p },
    "offsets cut short" = function(p) { p$rd_at <- p$rd_at[-1]; p },
    "lengths as a matrix" = function(p) { p$mw_len <- matrix(p$mw_len); p },
    "dct with a class" = function(p) { p$dct <- structure(p$dct, class = "other"); p },
    "name index not one" = function(p) { p$name_index <- p$name_index[-1]; p })
  # Damage to the members' counts: the methods that read the members see it.
  content <- list(
    "mw_len[1] INT_MAX" = function(p) { p$mw_len[1] <- .Machine$integer.max; p },
    "rd_len NA" = function(p) { p$rd_len[2] <- NA; p },
    "hstrada_len[3] + 1" = function(p) { p$hstrada_len[3] <- p$hstrada_len[3] + 1L; p },
    "offsets of member 0 moved" = function(p) { p$mw_at[1] <- as.raw(1); p })
  readers <- list(
    format = format, summary = summary, as.list = as.list, "[" = function(x) x[1:2],
    "[[" = function(x) x[[1]], "$" = function(x) x$beach, "c()" = function(x) c(x, x),
    "c() after a good set" = function(x) c(s, x), "[<-" = function(x) { x[1] <- s[2]; x },
    "names<-" = function(x) { names(x) <- NULL; x },
    video_distances = function(x) video_distances(x, s, c("dct", "mw", "rd", "hstrada"), format = "long"),
    video_dist = function(x) video_dist(x, c("mw", "rd", "hstrada")),
    near_duplicates = function(x) near_duplicates(x, within = c(dct = 64)))
  layout_only <- list(length = length, names = names, print = function(x) capture.output(print(x)))
  refusal <- function(f, bad) {
    e <- tryCatch({ f(bad); NULL }, error = identity)
    if (is.null(e)) return("a value")
    if (!inherits(e, "std::invalid_argument")) return(paste("other:", conditionMessage(e)))
    if (!startsWith(conditionMessage(e), "the signature set is damaged: ")) return(conditionMessage(e))
    "refused"
  }
  all <- c(readers, layout_only)
  for (d in names(layout)) {
    bad <- damaged_copy(s, layout[[d]])
    for (m in names(all)) expect_identical(refusal(all[[m]], bad), "refused", label = paste(d, m))
  }
  for (d in names(content)) {
    bad <- damaged_copy(s, content[[d]])
    for (m in names(readers)) expect_identical(refusal(readers[[m]], bad), "refused", label = paste(d, m))
    # What reads no member answers from the layout alone.
    expect_identical(length(bad), length(s))
    expect_identical(names(bad), names(s))
  }
  expect_identical(error_text(length(structure(list(1), class = "ferrolune_set"))),
                   "the signature set is damaged: its parts have no names")
  expect_identical(error_text(length(structure(1:3, class = "ferrolune_set"))),
                   "not a prepared signature set")
})

test_that("one member is read through the run of 64 around it, checked, whatever the set's size", {
  s <- signature_set(ferrolune_samples())
  big <- do.call(c, rep(list(s), 20))  # 360 members: runs 0 to 5
  names(big) <- sprintf("m%03d", seq_along(big))
  ref <- as.list(big)
  for (i in c(1, 64, 65, 200, 360)) {
    expect_identical(big[[i]], ref[[i]])
    expect_identical(big[[sprintf("m%03d", i)]], ref[[i]])
    expect_identical(as.list(big[c(i, 2)]), ref[c(i, 2)])
  }
  # Damage in the run of member 200 (members 193 to 256) only: the members
  # there are refused, the others read; a full read refuses the set.
  bad <- damaged_copy(big, function(p) { p$mw_len[210] <- p$mw_len[210] + 1L; p })
  expect_identical(bad[[1]], ref[[1]])
  expect_identical(bad[["m300"]], ref[[300]])
  # A search by dct reads no count; the values it reports, those of its pairs.
  expect_identical(near_duplicates(big[1], bad, within = c(dct = 0), measures = "dct"),
                   near_duplicates(big[1], big, within = c(dct = 0), measures = "dct"))
  expect_identical(nearest_videos(big[300], bad, k = 2, by = "dct", measures = "mw")[1, ],
                   nearest_videos(big[300], big, k = 2, by = "dct", measures = "mw")[1, ])
  for (f in list(function(x) x[[200]], function(x) x[["m256"]], function(x) x[c(1, 193)], as.list,
                 function(x) video_distances(x, big, "mw"))) {
    expect_match(error_text(f(bad)), "^the signature set is damaged: ")
  }
  # The stored offset of member 192 moved: its run (3) and the one before
  # disagree with it, the others read.
  moved <- damaged_copy(big, function(p) {
    at <- 8 * 3 + 1
    p$rd_at[at] <- as.raw((as.integer(p$rd_at[at]) + 1L) %% 256L)
    p
  })
  expect_match(error_text(moved[[150]]), "^the signature set is damaged: ")
  expect_match(error_text(moved[[200]]), "^the signature set is damaged: ")
  expect_match(error_text(video_distances(moved, big, "rd")), "^the signature set is damaged: ")
  expect_identical(moved[[1]], ref[[1]])
  # A set saved before the offsets and the name index existed reads the
  # same (through every count).
  old <- damaged_copy(big, function(p) p[setdiff(names(p), c("mw_at", "rd_at", "hstrada_at", "name_index"))])
  expect_identical(old[[200]], ref[[200]])
  expect_identical(old[["m200"]], ref[[200]])
  expect_identical(old[c("m360", "m002")], big[c(360, 2)])
  expect_identical(c(old, old[1]), c(big, big[1]))  # written anew, with both
})

test_that("a damaged name index misses names but never gives another member", {
  s <- signature_set(ferrolune_samples())
  ref <- as.list(s)
  idx <- unclass(s)$name_index
  set.seed(3)
  cases <- list(
    "emptied" = function(v) v * 0L,
    "shuffled" = function(v) sample(v),
    "out of range" = function(v) replace(v, v != 0L, 99L),
    "negative" = function(v) replace(v, v != 0L, -1L),
    "full of one member" = function(v) replace(v, TRUE, 3L))
  for (d in names(cases)) {
    bad <- damaged_copy(s, function(p) { p$name_index <- cases[[d]](idx); p })
    for (nm in names(s)) {
      got <- tryCatch(bad[[nm]], error = identity)
      if (inherits(got, "error")) {
        expect_match(conditionMessage(got), "^the signature set is damaged: ", label = paste(d, nm))
      } else if (!is.null(got)) {
        expect_identical(got, ref[[nm]], label = paste(d, nm))
      }
    }
  }
  # Undamaged, every name finds its first member, duplicated and odd ones too.
  odd <- c("a", "a", "", "caf\u00e9", iconv("caf\u00e9", "UTF-8", "latin1"), NA, "b")
  t <- signature_set(setNames(ferrolune_samples()[1:7], odd))
  for (nm in c("a", "", "caf\u00e9", iconv("caf\u00e9", "UTF-8", "latin1"), "b", "zz")) {
    p <- match(nm, odd)
    expect_identical(t[[nm]], if (is.na(p)) NULL else as.list(t)[[p]], label = nm)
  }
  expect_identical(names(t[c("b", "a")]), c("b", "a"))
})

test_that("byte counts that add up to the bytes only modulo 2^32 are refused", {
  s <- signature_set(ferrolune_samples())
  big <- c(s, s, s, s)  # 72 members: counts are summed in blocks of 64, then the rest
  for (at in list(1:3, 70:72, c(1, 2, 70))) {
    bad <- damaged_copy(big, function(p) {
      p$mw_len[at] <- p$mw_len[at] + c(2147483548L, 2147483548L, 200L)
      p
    })
    for (f in list(as.list, function(x) video_distances(x, big, "mw"))) {
      expect_identical(error_text(f(bad)), "the signature set is damaged: lengths and bytes do not match")
    }
    # A search estimates its cost first (for its progress bar), whose
    # reading checks the members' offsets before their sum.
    expect_true(error_text(near_duplicates(bad, within = c(dct = 8, mw = 1))) %in%
                  c("the signature set is damaged: lengths and bytes do not match",
                    "the signature set is damaged: the offsets of its members do not match their lengths"))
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

test_that("a damaged set is refused with an error, never read out of bounds", {
  s <- unclass(signature_set(ferrolune_samples()))
  damage <- list(
    function(p) { p$mw_len[3] <- 1000L; p },
    function(p) { p$rd_len[1] <- -1L; p },
    function(p) { p$hstrada <- p$hstrada[-1]; p },
    function(p) { p$dct <- p$dct[-1]; p },
    function(p) { p$mw_len <- as.double(p$mw_len); p },
    function(p) { p$rd <- NULL; p })
  for (k in seq_along(damage)) {
    bad <- structure(damage[[k]](s), class = "ferrolune_set")
    expect_error(video_distances(bad, bad), class = "std::invalid_argument", label = k)
  }
  expect_identical(video_distance(sig(), sig()), c(0, 0, 0, 0, 0))
})
