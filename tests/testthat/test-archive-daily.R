# The archive as a daily job uses it: opened by a relative path, printed
# into logs, takes-downs by name, members read by `$`.

# `n` signatures with small descriptors, named v000001, ... (fast to make at
# any size).
small_set <- function(n, seed = 1) {
  set.seed(seed)
  signature_set(data.frame(name = sprintf("v%06d", seq_len(n)),
                           dct = sprintf("0x%08x%08x", sample.int(2^30, n), sample.int(2^30, n)),
                           mw = "1 2 3", rd = "4 5", hstrada = "", stringsAsFactors = FALSE))
}

test_that("an archive opened by a relative path is found after setwd() and from a copy read elsewhere", {
  base <- tempfile("reldir")
  dir.create(file.path(base, "elsewhere"), recursive = TRUE)
  old <- setwd(base)
  on.exit(setwd(old), add = TRUE)
  a <- open_archive("rel_arch", create = TRUE, writable = TRUE)
  on.exit(close(a), add = TRUE)
  expect_identical(a$path, file.path(normalizePath(base), "rel_arch"))
  s <- small_set(5)
  setwd("elsewhere")
  expect_identical(archive_add(a, s[1:3]), 1:3)
  saveRDS(a, "../a.rds")  # the copy reads the state it was saved in
  expect_identical(length(readRDS("../a.rds")), 3L)
  # An existing archive by a relative path, with `..`.
  r <- open_archive("../rel_arch")
  expect_identical(r$path, file.path(normalizePath(base), "rel_arch"))
  expect_identical(names(r), names(s)[1:3])
})

test_that("print() and summary() write counts in full, with thousands marks", {
  a <- open_archive(archive_dir(), create = TRUE, writable = TRUE)
  on.exit(close(a))
  s <- small_set(2e5)
  archive_add(a, s[1:1e5])
  archive_add(a, s[100001:200000])
  archive_remove(a, 1:1e5)
  out <- capture.output(print(a))
  expect_match(out, "100,000 signatures (100,000 removed) in", fixed = TRUE)
  text <- paste(capture.output(print(summary(a))), collapse = "\n")
  expect_match(text, "100,000 signatures, 100,000 removed, 200,000 positions", fixed = TRUE)
  expect_match(text, "segment (200,000)", fixed = TRUE)  # the small adds merged
  expect_false(grepl("e+0", paste(out, text), fixed = TRUE))
})

test_that("archive_add() returns its positions invisibly; archive_remove() says which names it did not find", {
  a <- open_archive(archive_dir(), create = TRUE, writable = TRUE)
  on.exit(close(a))
  s <- small_set(10)
  added <- withVisible(archive_add(a, s))
  expect_false(added$visible)
  expect_identical(added$value, 1:10)
  expect_silent(out <- withVisible(archive_remove(a, "v000002")))
  expect_false(out$visible)
  expect_identical(out$value, 1L)
  cases <- list(
    list(which = "typo", removed = 0L, absent = "typo"),
    list(which = c("v000003", "v000002", "tpyo", NA), removed = 1L, absent = c("v000002", "tpyo", NA))
  )
  for (k in cases) {
    w <- NULL
    n <- withCallingHandlers(archive_remove(a, k$which), warning = function(cnd) {
      w <<- cnd
      invokeRestart("muffleWarning")
    })
    expect_identical(n, k$removed)
    expect_s3_class(w, c("ferrolune_not_found_warning", "ferrolune_archive_warning"))
    expect_identical(w$names, k$absent)
    expect_match(conditionMessage(w), "tpyo|typo")
  }
  expect_identical(sum(!is.na(names(a))), 8L)
})

test_that("a$name is the member's signature, as a[[\"name\"]] and a set's `$`", {
  s <- small_set(4)
  a <- open_archive(archive_dir(), create = TRUE, writable = TRUE)
  on.exit(close(a))
  archive_add(a, s)
  expect_identical(a$v000003, a[["v000003"]])
  expect_identical(a$v000003, s$v000003)
  expect_null(a$nobody)
  expect_true(a$writable)
})
