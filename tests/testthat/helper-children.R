# Child R sessions interrupted in the middle of a run: the one scaffolding
# of the tests that send SIGINT (test-search-tiles-interrupts.R,
# test-search-tiles-workers.R, test-interrupts.R, test-no-leaks.R,
# test-video-distances.R).
#
# Each child runs the script `lines` after a preamble that sets
#   args: commandArgs(TRUE); args[[1]] the file to write its process id to
#     once the run to interrupt is about to start, args[[2]] the file to
#     write its workers' process ids to (if it has any) before that,
#     args[-(1:3)] the run's own arguments (one element of `runs`);
#   the library this Ferrolune is installed in, and Ferrolune attached,
#   with no progress bar (whose package would count in a child's memory);
#   cpu_seconds() (helper-processes.R).
# It prints a line that starts with "verdict" once it is done.
#
# interrupted_children() starts one child per element of `runs` (all at
# once), and sends each SIGINT once it is ready and then either `after`
# seconds have passed or, with `work`, once it (or, with `on_workers`, its
# workers) has done `work` CPU seconds more: however loaded the machine, the
# run has then done that much. It returns, per run, a list of `verdict` (the
# line, NA when none came), `words` (its words after "verdict"), `sent` (the
# CPU seconds of the child, or of its workers, when the signal was sent)
# and `output` (all the child printed, for labels). The children and their
# workers are killed at the end, whatever happened; the waits (ten minutes)
# only bound a failure.
interrupted_children <- function(lines, runs = list(character()), after = NULL, work = NULL,
                                 on_workers = FALSE) {
  dir <- tempfile("interrupted")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  writeLines(c("args <- commandArgs(TRUE)", ".libPaths(c(args[[3]], .libPaths()))",
               "suppressMessages(library(Ferrolune))", "options(ferrolune.progress = FALSE)",
               cpu_seconds_source(), lines), script)
  lib <- dirname(normalizePath(find.package("Ferrolune")))
  n <- length(runs)
  ready <- file.path(dir, sprintf("ready-%d", seq_len(n)))
  pids <- file.path(dir, sprintf("pids-%d", seq_len(n)))
  out <- file.path(dir, sprintf("out-%d", seq_len(n)))
  read_pids <- function(f) if (file.exists(f)) suppressWarnings(as.integer(readLines(f, warn = FALSE))) else integer()
  on.exit({
    for (f in c(ready, pids)) for (p in read_pids(f)) tools::pskill(p, tools::SIGKILL)
    unlink(dir, recursive = TRUE)
  }, add = TRUE)
  for (r in seq_len(n)) {
    system2(file.path(R.home("bin"), "Rscript"),
            c(shQuote(script), shQuote(ready[r]), shQuote(pids[r]), shQuote(lib), shQuote(runs[[r]])),
            stdout = out[r], stderr = out[r], wait = FALSE)
  }
  started <- function(r) length(read_pids(ready[r])) == 1
  for (k in 1:6000) if (all(vapply(seq_len(n), started, TRUE))) break else Sys.sleep(0.1)
  # The CPU seconds of run r's child, or of its workers.
  done <- function(r) {
    p <- if (on_workers) read_pids(pids[r]) else read_pids(ready[r])
    sum(vapply(p, cpu_seconds, 0), na.rm = TRUE)
  }
  sent <- rep(NA_real_, n)
  signal <- function(r) {
    sent[r] <<- done(r)
    tools::pskill(read_pids(ready[r]), tools::SIGINT)
  }
  waiting <- which(vapply(seq_len(n), started, TRUE))
  if (is.null(work)) {
    Sys.sleep(if (is.null(after)) 0 else after)
    for (r in waiting) signal(r)
  } else {
    start <- vapply(seq_len(n), done, 0)
    for (k in 1:6000) {
      for (r in waiting) if (done(r) >= start[r] + work) signal(r)
      waiting <- waiting[is.na(sent[waiting])]
      if (!length(waiting)) break
      Sys.sleep(0.1)
    }
  }
  verdict <- function(r) grep("^verdict", readLines(out[r], warn = FALSE), value = TRUE)
  # Until every child has said its verdict or is gone (one that failed
  # says none: the wait would otherwise run to its end).
  over <- function(r) length(verdict(r)) > 0 || !isTRUE(tools::pskill(read_pids(ready[r]), 0L))
  for (k in 1:6000) if (all(vapply(seq_len(n), over, TRUE))) break else Sys.sleep(0.1)
  lapply(seq_len(n), function(r) {
    v <- verdict(r)
    output <- paste(readLines(out[r], warn = FALSE), collapse = "\n")
    if (length(v) != 1) return(list(verdict = NA_character_, words = character(), sent = sent[r], output = output))
    list(verdict = v, words = strsplit(trimws(v), " +")[[1]][-1], sent = sent[r], output = output)
  })
}

# The one child of interrupted_children()'s runs, as its own list.
interrupted_child <- function(lines, ...) interrupted_children(lines, ...)[[1]]
