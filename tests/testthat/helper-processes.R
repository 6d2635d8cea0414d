# Work done by a process, not the time it took: on a loaded machine a
# process gets a small share of a core, so wall-clock limits measure the load.
# The CPU seconds a process has used (user and system, all its threads) grow
# only while it works, however long it waits for a core.

# Whether this system shows processes' CPU time in /proc.
has_proc_stat <- function() file.exists("/proc/self/stat")

# The CPU seconds process `pid` has used so far, NA when it is gone. The
# function is self-contained, so that a child R session can be given its
# source (cpu_seconds_source()) and read its own (Sys.getpid()) the same way.
cpu_seconds <- function(pid) {
  line <- tryCatch(readLines(sprintf("/proc/%d/stat", as.integer(pid)), warn = FALSE),
                   error = function(e) character(), warning = function(w) character())
  if (length(line) != 1) return(NA_real_)
  # The fields after the command (which may hold blanks) and its ")": state
  # first, utime and stime 12th and 13th, in clock ticks of 1/100 s.
  fields <- strsplit(sub("^.*\\) ", "", line), " ", fixed = TRUE)[[1]]
  sum(as.numeric(fields[12:13])) / 100
}

# cpu_seconds() as a line of R for a child's script.
cpu_seconds_source <- function() {
  paste("cpu_seconds <-", paste(deparse(cpu_seconds), collapse = "\n"))
}

# Whether process `pid` is still running: FALSE once it is gone or has
# ended and waits to be collected (a zombie). Without /proc it is taken to
# be running, and the caller's own limit decides.
process_running <- function(pid) {
  if (!has_proc_stat()) return(TRUE)
  line <- tryCatch(readLines(sprintf("/proc/%d/stat", as.integer(pid)), warn = FALSE),
                   error = function(e) character(), warning = function(w) character())
  length(line) == 1 && !startsWith(sub("^.*\\) ", "", line), "Z")
}
