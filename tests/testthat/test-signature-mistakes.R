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
