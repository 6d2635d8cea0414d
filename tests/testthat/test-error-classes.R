# Every error the package raises has the class "ferrolune_error" and one of
# its own, whatever raised it (R code, the C++ side, R's allocator under the
# C++ side); video_distance()'s own conditions keep exactly their classes.

test_that("the native conditions have ferrolune_error and a class of their own", {
  s <- signature_set(ferrolune_samples())
  later <- unclass(s)
  later$version <- 99L
  damaged <- unclass(s)
  damaged$rd_len[1] <- -1L
  cases <- list(
    list(quote(length(structure(list(dct = 1), class = "ferrolune_set"))),
         "ferrolune_damaged_set_error", "std::invalid_argument"),
    list(quote(structure(damaged, class = "ferrolune_set")[[1]]),
         "ferrolune_damaged_set_error", "std::invalid_argument"),
    list(quote(print(structure(later, class = "ferrolune_set"))),
         "ferrolune_layout_error", "std::invalid_argument"),
    list(quote(length(structure(1:3, class = "ferrolune_set"))),
         "ferrolune_argument_error", "std::invalid_argument"),
    list(quote(signature_set(list(a = list(dct = "0", mw = 1, rd = 1)))),
         "ferrolune_member_error", "Rcpp::index_out_of_bounds"),
    list(quote(nearest_videos(s[rep(1:18, length.out = 2^20)], k = Inf, measures = character())),
         "ferrolune_size_error", "std::invalid_argument"))
  for (case in cases) {
    e <- tryCatch(eval(case[[1]]), error = identity)
    label <- deparse(case[[1]])[[1]]
    expect_identical(class(e), c(case[[2]], "ferrolune_error", case[[3]], "C++Error", "error", "condition"),
                     label = label)
  }
  # The member's error keeps the message video_distance() gives, then says
  # what the member lacks.
  e <- tryCatch(signature_set(list(a = list(dct = "0", mw = 1, rd = 1))), error = identity)
  expect_identical(conditionMessage(e), paste("member 1 (\"a\"): index out of bounds: it has no",
                                              "`hstrada` (a signature has dct, mw, rd and hstrada)"))
  expect_identical(class(tryCatch(video_distance(list(), sig()), error = identity)),
                   c("Rcpp::index_out_of_bounds", "C++Error", "error", "condition"))
})

test_that("a k whose result cannot be held is refused before anything is made", {
  s <- signature_set(ferrolune_samples())
  big <- s[rep(1:18, length.out = 2^20)]
  # About 2^40 rows: refused at once, by the search and by its cost estimate.
  gc()
  before <- sum(gc()[, 2])
  e <- tryCatch(nearest_videos(big, k = Inf, by = "dct", measures = character()), error = identity)
  expect_s3_class(e, "ferrolune_size_error")
  expect_match(conditionMessage(e), "^too many neighbours: 1048575 per member gives 1099510579200 rows")
  expect_lt(sum(gc()[, 2]) - before, 50)  # MB: nothing of the result was made
  e <- tryCatch(.Call(Ferrolune:::FerroluneSearchCost, unclass(big), NULL, NULL, NULL, Inf, 0L, 0L),
                error = identity)
  expect_s3_class(e, "ferrolune_size_error")
  # A k the targets cut down to what they hold is not refused.
  expect_identical(nrow(nearest_videos(s, k = Inf, measures = character())), 18L * 17L)
})

test_that("R's own failure to allocate a result becomes a classed memory error", {
  skip_on_cran()
  # In a child R session, whose vector heap is small: a result of 200 MB
  # under a limit of the heap and 50 MB more.
  script <- tempfile("memory", fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "library(Ferrolune)",
    "s <- signature_set(ferrolune_samples())",
    "x <- s[rep(1:18, length.out = 5000)]",
    "gc()",
    "limit <- mem.maxVSize(gc()[2, 4] + 50)",
    "e <- tryCatch(video_distances(x, x, 'dct'), error = identity)",
    "mem.maxVSize(Inf)",
    "after <- identical(dim(video_distances(x[1:50], x, 'dct')$dct), c(50L, 5000L))",
    "cat('verdict:', class(e), after, sep = '|')"),
    script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE,
                                  stderr = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  verdict <- grep("^verdict:", out, value = TRUE)
  expect_identical(verdict, "verdict:|ferrolune_memory_error|ferrolune_error|std::bad_alloc|C++Error|error|condition|TRUE",
                   label = paste(out, collapse = "\n"))
})
