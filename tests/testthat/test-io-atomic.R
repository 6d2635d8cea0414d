# write_signatures() replaces a file only once the new one is whole on
# disk: on any failure (a full disk, a file size limit) the old file stays
# as it was, no temporary file is left, and the error gives the cause.

# Writes `n` signatures over `target` in a fresh R process whose file size
# limit is `blocks` of 512 bytes (SIGXFSZ ignored, so the write fails with
# EFBIG as on a full disk); the error's class and message.
write_limited <- function(target, n, blocks) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "s <- Ferrolune::signature_set(Ferrolune::ferrolune_samples())",
    sprintf("big <- s[rep(seq_along(s), length.out = %d)]; names(big) <- NULL", n),
    sprintf("e <- tryCatch(Ferrolune::write_signatures(big, '%s'), error = function(e) e)", target),
    "cat(class(e)[[1]], conditionMessage(e), sep = '\\n')"), script)
  cmd <- sprintf("trap '' XFSZ; ulimit -f %d; exec %s --vanilla %s", blocks,
                 shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  system2("sh", c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE,
          env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))))
}

test_that("a write that fails leaves the old file whole and says why", {
  skip_on_cran()  # starts an R process
  skip_on_os("windows")
  dir <- tempfile("atomic")
  dir.create(dir)
  f <- file.path(dir, "sigs.tsv")
  s <- io_set()
  write_signatures(s, f)
  before <- readBin(f, "raw", file.size(f))
  out <- write_limited(f, 5000, 128)  # about 3 MB into a 64 KB limit
  expect_identical(out[[1]], "ferrolune_write_error")
  expect_identical(out[[2]], sprintf("cannot write '%s': File too large", f))
  expect_identical(readBin(f, "raw", file.size(f) + 1), before)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "sigs.tsv")
  expect_identical(read_signatures(f), s)
})

test_that("a write that succeeds replaces the file, keeping its permissions", {
  skip_on_os("windows")
  dir <- tempfile("atomic")
  dir.create(dir)
  f <- file.path(dir, "sigs.tsv")
  write_signatures(io_set(5), f)
  Sys.chmod(f, "0640")
  s <- io_set(30, seed = 2)
  write_signatures(s, f)
  expect_identical(read_signatures(f), s)
  expect_identical(format(file.mode(f)), "640")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "sigs.tsv")
  # Through a symbolic link the file it points to is replaced, the link kept.
  link <- file.path(dir, "link.tsv")
  file.symlink(f, link)
  write_signatures(s[1:3], link)
  expect_identical(Sys.readlink(link), f)
  expect_identical(read_signatures(f), s[1:3])
  unlink(link)
  # A target that is no regular file is written directly, not replaced.
  expect_identical(write_signatures(s, "/dev/null"), "/dev/null")
  expect_true(file.exists("/dev/null"))
  e <- caught(write_signatures(s, file.path(dir, "no-such-dir", "x.tsv")))
  expect_s3_class(e, "ferrolune_write_error")
  expect_match(conditionMessage(e), "x.tsv': No such file or directory$")
  expect_s3_class(caught(write_signatures(s, dir)), "ferrolune_write_error")
})

test_that("on a full file system the old file stays whole", {
  skip_on_cran()
  skip_on_os("windows")
  # A 1 MB tmpfs needs root (as CI has); elsewhere the size limit above
  # stands in for it.
  mnt <- tempfile("full")
  dir.create(mnt)
  on.exit(unlink(mnt, recursive = TRUE), add = TRUE)
  ok <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", "size=1m", "tmpfs", shQuote(mnt)),
                                 stdout = FALSE, stderr = FALSE))
  skip_if(ok != 0, "cannot mount a small tmpfs here")
  on.exit(system2("umount", shQuote(mnt)), add = TRUE, after = FALSE)
  f <- file.path(mnt, "sigs.tsv")
  s <- io_set()
  write_signatures(s, f)
  big <- s[rep(seq_along(s), 200)]  # about 2.5 MB of text
  e <- caught(write_signatures(big, f))
  expect_s3_class(e, "ferrolune_write_error")
  expect_match(conditionMessage(e), "No space left on device", fixed = TRUE)
  expect_identical(read_signatures(f), s)
  expect_identical(list.files(mnt, all.files = TRUE, no.. = TRUE), "sigs.tsv")
})
