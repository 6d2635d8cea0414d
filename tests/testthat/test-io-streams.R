# Files that are not regular files: pipes, FIFOs, standard input. They are
# read to their end (their size says nothing), and a wait for a writer
# answers interrupts and time limits.

skip_on_os("windows")
has_mkfifo <- nzchar(Sys.which("mkfifo"))

# Runs an R script in a fresh process with this package's library; its
# output lines.
run_r <- function(code, stdin_from = NULL) {
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  cmd <- sprintf("%s --vanilla %s", shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  if (!is.null(stdin_from)) cmd <- sprintf("cat %s | %s", shQuote(stdin_from), cmd)
  system2("sh", c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE,
          env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))))
}

test_that("a FIFO is read to its end, however late its writer comes", {
  skip_if_not(has_mkfifo, "mkfifo is not installed")
  s <- io_set(300)
  f <- tempfile()
  write_signatures(s, f)
  fifo <- tempfile()
  system2("mkfifo", fifo)
  on.exit(unlink(fifo))
  # The writer opens the FIFO a moment after the reader, and writes in two
  # parts with a pause between them.
  half <- floor(file.size(f) / 2)
  system2("sh", c("-c", shQuote(sprintf("sleep 0.3; { head -c %d %s; sleep 0.3; tail -c +%d %s; } > %s",
                                        half, f, half + 1, f, fifo))), wait = FALSE)
  expect_identical(read_signatures(fifo), s)
})

test_that("a FIFO with no writer answers a time limit, and is then read as usual", {
  skip_if_not(has_mkfifo, "mkfifo is not installed")
  fifo <- tempfile()
  system2("mkfifo", fifo)
  on.exit(unlink(fifo))
  started <- Sys.time()
  e <- local({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    on.exit(setTimeLimit(elapsed = Inf))
    caught(read_signatures(fifo))
  })
  expect_match(conditionMessage(e), "time limit")
  # Answered at the limit, not when something else gave up on the FIFO: a
  # bound that holds however loaded the machine, far below a minute.
  expect_lt(as.numeric(Sys.time() - started, units = "secs"), 60)
})

test_that("standard input and a pipe read whole", {
  skip_on_cran()  # starts R processes
  s <- io_set(40)
  f <- tempfile()
  write_signatures(s, f, sep = ",")
  out <- run_r(c("s <- Ferrolune::read_signatures('/dev/stdin', sep = ',')",
                 sprintf("cat(identical(s, Ferrolune::read_signatures('%s', sep = ',')), length(s))", f)),
               stdin_from = f)
  expect_identical(out, "TRUE 40")
  # A compressed stream is named as such once it is read.
  gz <- tempfile(fileext = ".gz")
  system2("gzip", c("-c", shQuote(f)), stdout = gz)
  e <- run_r("tryCatch(Ferrolune::read_signatures('/dev/stdin', sep = ','), error = function(e) cat(class(e)[[1]], conditionMessage(e)))",
             stdin_from = gz)
  expect_match(out <- paste(e, collapse = " "), "ferrolune_file_error")
  expect_match(out, "gzip-compressed", fixed = TRUE)
})
