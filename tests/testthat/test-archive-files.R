# The archive's files and object: what opens, what is refused (classed),
# damage found by archive_verify(), members read back, removal and
# compaction, and the object saved and reopened read-only.

test_that("members added read back as they were, in every form they come in", {
  s <- signature_set(ferrolune_samples())
  dir <- archive_dir()
  a <- open_archive(dir, create = TRUE, writable = TRUE)
  expect_identical(archive_add(a, s[1:5]), 1:5)
  expect_identical(archive_add(a, as.data.frame(s[6:8])), 6:8)
  f <- tempfile(fileext = ".tsv")
  write_signatures(s[9:18], f)
  expect_identical(archive_add(a, f), 9:18)
  expect_identical(archive_add(a, list()), integer())
  expect_identical(length(a), 18L)
  expect_identical(names(a), names(s))
  expect_identical(a[], s)
  expect_identical(a[c("city", "beach")], s[c("city", "beach")])
  expect_identical(a[["forest"]], s[["forest"]])
  expect_null(a[["no such video"]])
  expect_identical(as.data.frame(a)[-1], as.data.frame(s))
  expect_output(print(a), "18 signatures in [0-9]+ segments?, .*writable")
  expect_output(print(summary(a)), "18 signatures, 0 removed")
  for (bad in list(19, "nope", NA)) expect_error(a[bad], class = "ferrolune_subscript_error")
  expect_identical(a[-1], s[-1])
  close(a)
  expect_output(print(a), "closed")
  expect_error(length(a), class = "ferrolune_archive_closed")
  # Reopened read-only, by a saved object too.
  r <- open_archive(dir)
  expect_identical(r[], s)
  expect_error(archive_add(r, s[1]), class = "ferrolune_archive_read_only")
  f <- tempfile(fileext = ".rds")
  saveRDS(r, f)
  expect_identical(readRDS(f)[], s)
})

test_that("removed members are never returned; compaction renumbers the rest", {
  s <- signature_set(ferrolune_samples())
  a <- open_archive(archive_dir(), create = TRUE, writable = TRUE)
  archive_add(a, s)
  expect_identical(archive_remove(a, c("beach_cropped", "city")), 2L)
  expect_identical(archive_remove(a, c(3, 18)), 1L)  # 3 was removed already
  gone <- c(3, 5, 18)
  expect_identical(length(a), 18L)
  expect_identical(names(a)[-gone], names(s)[-gone])
  expect_true(all(is.na(names(a)[gone])))
  expect_error(a[5], "removed", class = "ferrolune_subscript_error")
  expect_null(a[["city"]])
  expect_false(any(near_duplicates(s, a, within = c(dct = 64))$j %in% gone))
  expect_identical(nrow(as.data.frame(a)), 15L)
  expect_error(archive_remove(a, 19), class = "ferrolune_argument_error")
  archive_compact(a)
  expect_identical(length(a), 15L)
  expect_identical(a[], s[-gone])
  expect_output(print(summary(a)), "1 segment")
  archive_verify(a)
  close(a)
})

test_that("what is not an archive, or one from a later version, is refused with a classed error", {
  dir <- archive_dir()
  expect_error(open_archive(dir), class = "ferrolune_archive_missing")
  expect_error(open_archive(dir, create = TRUE), class = "ferrolune_argument_error")
  a <- open_archive(dir, create = TRUE, writable = TRUE)
  archive_add(a, ferrolune_samples())
  close(a)
  manifest <- list.files(dir, "^MANIFEST-", full.names = TRUE)
  expect_length(manifest, 2)
  newest <- max(manifest)
  good <- readBin(newest, "raw", file.size(newest))
  later <- good
  later[9] <- as.raw(7)
  writeBin(later, newest)
  expect_error(open_archive(dir), "later version of Ferrolune", class = "ferrolune_archive_version")
  # A damaged newest manifest: the state before, with a warning, and
  # archive_verify() says so.
  damaged <- good
  damaged[20] <- xor(damaged[20], as.raw(1))
  writeBin(damaged, newest)
  expect_warning(r <- open_archive(dir), "checksum", class = "ferrolune_archive_warning")
  expect_error(archive_verify(r), class = "ferrolune_archive_damaged")
  expect_error(open_archive(dir, writable = TRUE), "read-only", class = "ferrolune_archive_damaged")
  unlink(manifest)
  expect_error(open_archive(dir), "manifest is missing", class = "ferrolune_archive_damaged")
})

test_that("damaged segments are refused at open or found by archive_verify(), never read", {
  s <- signature_set(ferrolune_samples())
  dir <- archive_dir()
  a <- open_archive(dir, create = TRUE, writable = TRUE)
  archive_add(a, s)
  close(a)
  seg <- list.files(dir, "^seg-", full.names = TRUE)
  good <- readBin(seg, "raw", file.size(seg))
  set.seed(41)
  for (trial in 1:30) {
    bad <- good
    if (trial %% 3 == 0) {
      bad <- bad[seq_len(sample.int(length(good) - 1, 1))]  # cut short
    } else {
      at <- sample.int(length(good), sample(1:3, 1))
      bad[at] <- as.raw(bitwXor(as.integer(bad[at]), sample(1:255, length(at), TRUE)))
    }
    writeBin(bad, seg)
    r <- tryCatch(open_archive(dir), ferrolune_archive_error = function(e) e)
    if (inherits(r, "error")) {
      expect_s3_class(r, "ferrolune_archive_damaged")
      next
    }
    v <- tryCatch(archive_verify(r), ferrolune_archive_damaged = function(e) e)
    # A flip in the padding between tables changes nothing that is read.
    if (isTRUE(v)) {
      expect_identical(r[], s)
    } else {
      expect_match(v$problems, "seg-.*checksum of its")
      # Searches stay in bounds whatever the bytes hold.
      expect_s3_class(near_duplicates(s, r, within = c(dct = 64, mw = 1)), "data.frame")
    }
    close(r)
  }
})

test_that("an archive object sent to a cluster worker reopens there read-only, at the session's state", {
  skip_on_cran()
  s <- signature_set(ferrolune_samples())
  a <- open_archive(archive_dir(), create = TRUE, writable = TRUE)
  archive_add(a, s[1:12])
  r <- open_archive(a$path)
  archive_add(a, s[13:18])  # committed after the reader opened
  cl <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  got <- parallel::clusterCall(cl, function(r, a) {
    library(Ferrolune)
    list(writable = summary(a)$writable, names = names(r), n = length(a),
         pairs = near_duplicates(r, within = c(dct = 8)))
  }, r, a)[[1]]
  expect_false(got$writable)
  expect_identical(got$names, names(s)[1:12])
  expect_equal(got$n, 18)
  expect_identical(got$pairs, near_duplicates(r, within = c(dct = 8)))
  archive_add(a, s[1], existing = "add")  # the writer here still holds its lock
  close(r)
  close(a)
})
