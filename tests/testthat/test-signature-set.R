# signature_set(): a set behaves as a list of signatures (selecting,
# replacing, summarising, saving), with clear classed errors where a list
# would fail, and where a set is given for a signature.

test_that("[[ and $ give one member; bad subscripts are refused as a list refuses them", {
  sigs <- ferrolune_samples()
  s <- signature_set(sigs)
  decoded <- as.list(s)
  expect_identical(s[[2]], decoded[[2]])
  expect_identical(s[[18]], decoded[[18]])
  expect_identical(s[["city"]], decoded[["city"]])
  expect_identical(s$forest, decoded$forest)
  expect_identical(s[[TRUE]], decoded[[1]])
  expect_null(s[["nothing"]])
  expect_null(s$dct)  # no member is called "dct": the packed parts stay hidden
  expect_identical(video_distance(s[[5]], sigs[[7]]), video_distance(sigs[[5]], sigs[[7]]))
  bad <- list(list(-1, "invalid negative subscript -1 "), list(-18, "invalid negative subscript -18 "),
              list(0, "invalid subscript 0 "), list(NA, "invalid subscript NA "),
              list(NA_real_, "invalid subscript NA_real_ "), list(19, "subscript out of bounds: 19 "),
              list(2.5, "not a whole number"), list(1:2, "length 1 is needed, not 1:2"),
              list(integer(), "length 1 is needed"), list(list(1), "invalid subscript type"))
  for (b in bad) {
    e <- tryCatch(s[[b[[1]]]], error = identity)
    expect_s3_class(e, c("ferrolune_subscript_error", "ferrolune_error", "error"))
    expect_match(conditionMessage(e), b[[2]], fixed = TRUE, label = deparse(b[[1]]))
    expect_match(conditionMessage(e), "position from 1 to 18", fixed = TRUE)
  }
  expect_s3_class(tryCatch(s[20:21], error = identity), "ferrolune_subscript_error")
})

test_that("[<-, [[<- and $<- replace, add and remove members as for a list", {
  sigs <- ferrolune_samples()
  s <- signature_set(sigs)
  # Each replacement against the same one on the list of signatures.
  cases <- list(
    function(x, v) { x[[2]] <- v$forest; x },
    function(x, v) { x[["city"]] <- v$beach; x },
    function(x, v) { x$beach_cropped <- v$concert; x },
    function(x, v) { x$brand_new <- v$city; x },          # appended, named
    function(x, v) { x[[19]] <- v$city; x },              # appended at the end
    function(x, v) { x[2:3] <- v[5:6]; x },
    function(x, v) { x[c(TRUE, FALSE)] <- v[1]; x },      # recycled
    function(x, v) { x[c("beach", "new_one")] <- v[c("city", "forest")]; x },
    function(x, v) { x[[4]] <- NULL; x },
    function(x, v) { x$city <- NULL; x },
    function(x, v) { x[c(1, 18)] <- NULL; x },
    function(x, v) { x[] <- rev(v); x })
  for (k in seq_along(cases)) {
    got <- cases[[k]](s, sigs)
    want <- cases[[k]](sigs, sigs)
    expect_s3_class(got, "ferrolune_set")
    expect_identical(got, signature_set(want), label = k)
  }
  # The replacement may be a set, or a signature in another form.
  x <- s
  x[[3]] <- list2env(sigs$city)
  x[4:5] <- s[c("forest", "forest")]
  expect_identical(unname(as.list(x)[3:5]), unname(as.list(s[c("city", "forest", "forest")])))
  expect_identical(names(x), names(s))
  # Unnamed sets stay unnamed when replaced by position.
  u <- unname(s)
  u[[1]] <- sigs$city
  expect_null(names(u))
  expect_identical(u[[1]], s[["city"]])
})

test_that("a replacement that cannot be read names the position it was meant for", {
  s <- signature_set(ferrolune_samples())
  bad <- list(dct = "ff", mw = 1:3, rd = "x", hstrada = 1L)
  cases <- list(
    list(function(x) { x[[3]] <- bad; x }, "member 3 (\"beach_cropped\"): not compatible with requested type"),
    list(function(x) { x$extra <- bad; x }, "member 19 (\"extra\"): not compatible with requested type"),
    list(function(x) { x[5:6] <- list(sig(), bad); x }, "member 6 (\"city_reencoded\"): not compatible with requested type"),
    list(function(x) { x <- unname(x); x[[2]] <- list(); x }, "member 2: index out of bounds"))
  for (k in cases) {
    e <- tryCatch(k[[1]](s), error = identity)
    expect_s3_class(e, "ferrolune_member_error")
    expect_identical(conditionMessage(e), k[[2]])
  }
  e <- tryCatch({ x <- s; x[[3]] <- bad }, error = identity)
  expect_identical(e[c("member", "name", "reason")],
                   list(member = 3L, name = "beach_cropped", reason = "not compatible with requested type"))
  # Gaps and empty replacements are refused, the set left as it was.
  x <- s
  expect_error(x[[21]] <- sig(), "leave positions 19:20 without a signature",
               class = "ferrolune_subscript_error")
  expect_error(x[2] <- list(), class = "ferrolune_error")
  expect_error(x[[-1]] <- sig(), "invalid negative subscript", class = "ferrolune_subscript_error")
  expect_error(x[1] <- 42, "`value` must be a signature set", class = "ferrolune_argument_error")
  expect_identical(x, s)
})

test_that("summary() tells the count, descriptor lengths, names and packed size", {
  s <- signature_set(c(ferrolune_samples()[1:2], list(short = sig())))
  sm <- summary(s)
  expect_identical(sm$signatures, 3)
  expect_true(sm$named)
  expect_identical(sm$lengths, rbind(mw = c(min = 5, median = 72, max = 72),
                                     rd = c(min = 8, median = 40, max = 40),
                                     hstrada = c(min = 3, median = 128, max = 128)))
  expect_identical(sm$packed_bytes, 3 * 8 + 2 * (72 + 40 + 128) + 5 + 8 + 3)
  out <- capture.output(print(sm))
  expect_identical(out[[1]], "A signature set of 3 signatures, named, 520 B packed")
  expect_match(out[[3]], "^\\s+min median max$")
  expect_match(out[[4]], "^mw\\s+5\\s+72\\s+72$")
  none <- capture.output(print(summary(signature_set(list()))))
  expect_identical(none, "A signature set of 0 signatures, without names, 0 B packed")
})

test_that("R-side errors of the set functions are classed and show the value", {
  e <- tryCatch(signature_set("not a list"), error = identity)
  expect_s3_class(e, c("ferrolune_argument_error", "ferrolune_error", "error", "condition"))
  expect_identical(conditionMessage(e), "`signatures` must be a list of video signatures or a data frame, not \"not a list\"")
  s <- signature_set(ferrolune_samples())
  e <- tryCatch(names(s) <- c("a", "b"), error = identity)
  expect_s3_class(e, c("ferrolune_names_error", "ferrolune_error"))
  expect_identical(conditionMessage(e), "`names` must have one name per signature (18), not 2")
  e <- tryCatch(s[c("beach", "nothing")], error = identity)
  expect_s3_class(e, c("ferrolune_subscript_error", "ferrolune_error"))
  expect_match(conditionMessage(e), "subscript out of bounds: c(\"beach\", \"nothing\")", fixed = TRUE)
  f <- tempfile(fileext = ".tsv")
  on.exit(unlink(f))
  writeLines(c("name\tdct\tmw", "a\tff\t1 2"), f)
  e <- tryCatch(read_signatures(f), error = identity)
  expect_s3_class(e, c("ferrolune_file_error", "ferrolune_error"))
  expect_identical(conditionMessage(e), paste0(
    sprintf("cannot read signatures from '%s': 2 problems\n", f),
    "  line 1: the header has no column \"rd\"\n",
    "  line 1: the header has no column \"hstrada\""))
})

test_that("the R side's measure names and thread cap are the native ones", {
  native <- Ferrolune:::native_constants()
  expect_identical(Ferrolune:::measure_names, native$measures)
  # Measures are passed by index: the order matters as much as the names.
  s <- signature_set(ferrolune_samples()[1:3])
  for (m in native$measures) {
    expect_identical(unname(video_distances(s[1], s[2], m)[[m]][1, 1]),
                     video_distance(s[[1]], s[[2]])[match(m, native$measures)])
  }
  expect_identical(Ferrolune:::check_threads(native$max_threads), native$max_threads)
  expect_error(Ferrolune:::check_threads(native$max_threads + 1))
  # The other R copies of the descriptor table: the defaults that list every
  # measure, the parts of a set and what summary() shows per descriptor.
  for (f in list(video_distances, video_dist, cluster_video_distances)) {
    expect_identical(eval(formals(f)$measures), native$measures)
  }
  expect_identical(names(unclass(s)), native$parts)
  expect_identical(rownames(summary(s)$lengths), native$byte_descriptors)
  expect_identical(setdiff(native$measures, native$byte_descriptors), "dct")
  expect_setequal(native$by_cost, native$measures)
})

test_that("the as.list guard cannot be masked from the global environment", {
  good <- sig()
  registerS3method("as.list", "ferrolune_masking", function(x, ...) {
    warning("converted")
    good
  })
  masks <- c("tryCatch", "withCallingHandlers", "eval", "quote", "getNamespace", "c",
             "conditionMessage", "tryInvokeRestart", "invisible")
  for (f in masks) assign(f, function(...) stop("masked"), envir = globalenv())
  on.exit(rm(list = masks, envir = globalenv()))
  odd <- structure(1, class = "ferrolune_masking")
  expect_warning(d <- video_distance(odd, good), "^converted$")
  expect_identical(d, rep(0, 5))
  expect_error(video_distance(list(), good), "^index out of bounds$", class = "Rcpp::index_out_of_bounds")
})

test_that("random subscripts select what they select in the list, or fail with a classed error", {
  s <- signature_set(ferrolune_samples()[1:6])
  decoded <- as.list(s)
  set.seed(11)
  subscripts <- list(-7:7, c("beach", "city", "nothing", NA, ""), c(TRUE, FALSE, NA), c(1.5, 2.9, 6.1),
                     c(NA_real_, 1e10, -1e10))
  for (k in 1:300) {
    pool <- subscripts[[sample(length(subscripts), 1)]]
    i <- sample(pool, sample(0:3, 1), TRUE)
    for (op in c("[", "[[")) {
      want <- tryCatch(do.call(op, list(decoded, i)), error = function(e) "error")
      got <- tryCatch(do.call(op, list(s, i)), error = identity)
      if (inherits(got, "error")) {
        expect_s3_class(got, "ferrolune_error")
        # Refused only where a list fails or gives members that are not
        # there (NULL), and, for `[[`, for what a list reads otherwise:
        # recursive indexing (more than one subscript) and positions below
        # 1, NA or not whole.
        refused <- identical(want, "error") ||
          (op == "[" && any(vapply(want, is.null, TRUE))) ||
          (op == "[[" && (length(i) != 1 ||
                          !is.character(i) && (is.na(i) || i < 1 || i != trunc(i))))
        expect_true(refused, label = paste(op, deparse(i), conditionMessage(got)))
        next
      }
      if (op == "[") got <- as.list(got)
      # Where the set answers, it answers as the list does.
      expect_identical(got, want, label = paste(op, deparse(i)))
    }
  }
})

test_that("sets survive saveRDS(), subset, combine and convert back losslessly", {
  sigs <- ferrolune_samples()
  s <- signature_set(sigs)
  f <- tempfile(fileext = ".rds")
  on.exit(unlink(f))
  saveRDS(s, f)
  back <- readRDS(f)
  expect_identical(back, s)
  expect_identical(video_distances(back, s), video_distances(s, s))

  expect_identical(c(s[1:4], s[5:18]), s)
  expect_identical(s[c("city", "beach")], signature_set(sigs[c("city", "beach")]))
  expect_identical(s[-1], signature_set(sigs[-1]))
  expect_identical(s[rep(c(TRUE, FALSE), 9)], signature_set(sigs[rep(c(TRUE, FALSE), 9)]))
  expect_identical(c(s[1], sigs[2:3]), s[1:3])
  expect_identical(c(s[1], beach_reencoded = sigs$beach_reencoded), s[1:2])
  expect_identical(names(c(s[1], sigs$beach_reencoded)), c("beach", ""))
  expect_identical(names(c(s[1], unname(sigs[2]))), c("beach", ""))
  expect_error(s[19], "subscript out of bounds")
  expect_error(s["nothing"], "subscript out of bounds")

  # Back to signatures: every distance is unchanged.
  expect_identical(video_distances(as.list(s), sigs), video_distances(s, s))
  expect_identical(video_distance(s[["forest"]], sigs$city), video_distance(sigs$forest, sigs$city))

  renamed <- s
  names(renamed) <- NULL
  expect_null(names(renamed))
  expect_null(dimnames(video_distances(renamed, renamed, "dct")$dct))
  expect_output(print(s), "^<ferrolune_set: 18 signatures, 4.5 kB packed, named>$")
  # Counts in full, not as 2e+05.
  big <- s[rep(1:18, length.out = 2e5)]
  expect_output(print(big), "^<ferrolune_set: 200,000 signatures, [0-9.]+ MB packed, named>$")
  expect_match(format(s)[["beach"]], "^dct 0x[0-9a-f]{16}, mw 72, rd 40, hstrada 128 bytes$")
})

# A set where a signature is meant, or a list of sets where a set is meant:
# the R functions see it first and say what was meant. The comparison's own
# messages for malformed signatures stay as they are.

test_that("a set given for a signature, or in a list of signatures, says what to give", {
  s <- signature_set(ferrolune_samples())
  e <- tryCatch(video_distance(s[1], s[[2]]), error = identity)
  expect_s3_class(e, c("ferrolune_argument_error", "ferrolune_error"))
  expect_identical(e$argument, "a")
  expect_match(conditionMessage(e), "`a` is a signature set of 1 member, not a signature: take one member with `[[`", fixed = TRUE)
  e <- tryCatch(video_distance(s[[1]], s), error = identity)
  expect_match(conditionMessage(e), "^`b` is a signature set of 18 members")

  lists <- list(
    near_duplicates = function() near_duplicates(list(s), within = c(dct = 8)),
    `near_duplicates y` = function() near_duplicates(s, list(s[[1]], s[1:2]), within = c(dct = 8)),
    nearest_videos = function() nearest_videos(s, list(s), k = 1),
    duplicate_groups = function() duplicate_groups(list(s[1], s[2]), within = c(dct = 8)),
    video_distances = function() video_distances(list(s), s, "dct"),
    video_dist = function() video_dist(list(s)))
  want <- list(near_duplicates = c("x", 1), `near_duplicates y` = c("y", 2),
               nearest_videos = c("y", 1), duplicate_groups = c("x", 1), video_distances = c("x", 1),
               video_dist = c("x", 1))
  for (f in names(lists)) {
    e <- tryCatch(lists[[f]](), error = identity)
    expect_s3_class(e, c("ferrolune_argument_error", "ferrolune_error"))
    expect_identical(c(e$argument, as.character(e$member)), want[[f]], label = f)
    expect_match(conditionMessage(e), sprintf("`%s` is a list whose member %s is a signature set",
                                              want[[f]][[1]], want[[f]][[2]]), fixed = TRUE)
  }

  # Other mistakes keep the comparison's fixed texts.
  expect_identical(error_text(video_distance(list(s[[1]]), s[[2]])), "index out of bounds")
  expect_identical(error_text(video_distance(data.frame(dct = 1, mw = 1, rd = 1, hstrada = 1), s[[2]])), "expecting a string")
  expect_match(error_text(near_duplicates(list(s[[1]], list(dct = 1, mw = 1L, rd = 1L, hstrada = 1L)), within = c(dct = 8))),
               "^member 2: expecting a string$")
})
