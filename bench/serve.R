# The search service under load: an archive of N signatures served by
# serve_archive(), 16 keep-alive clients (wrk) sending single uploads while a
# writer adds a batch every second, and the in-process call it wraps, timed
# in the same run.
#
#   Rscript bench/serve.R WORK OUT.tsv [N [SECONDS [WORKERS]]]
#
# Writes key<TAB>value lines to OUT.tsv. Loopback only; every process it
# starts is stopped when it ends.
args <- commandArgs(trailingOnly = TRUE)
work <- args[[1]]
out <- args[[2]]
n <- if (length(args) > 2) as.numeric(args[[3]]) else 1e6
seconds <- if (length(args) > 3) as.integer(args[[4]]) else 20L
workers <- if (length(args) > 4) as.integer(args[[5]]) else 8L
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[[1]])), "common.R"))
set.seed(20270101)
record <- recorder(out)

source(file.path("bench", "serve_data.R"))
pool <- make_pool()
signatures <- function(m, prefix) random_signatures(m, prefix, pool)
flip <- function(hex, bits) {
  # A near copy: `bits` of the low 31 bits of the value flipped.
  low <- strtoi(substr(hex, 11, 18), 16L)
  for (b in sample(0:30, bits)) low <- bitwXor(low, bitwShiftL(1L, b))
  paste0(substr(hex, 1, 10), sprintf("%08x", low))
}

dir <- file.path(work, "archive")
unlink(dir, recursive = TRUE)
t0 <- Sys.time()
a <- open_archive(dir, create = TRUE, writable = TRUE)
for (b in seq_len(ceiling(n / 1e5))) archive_add(a, signatures(min(1e5, n - (b - 1) * 1e5), sprintf("d%02d_", b)))
close(a)
record("build_s", round(as.double(Sys.time() - t0, units = "secs"), 1))

# 1000 single uploads: half near copies of members, half new.
a <- open_archive(dir)
members <- a[sample.int(length(a), 500)]
near <- as.list(members)
for (k in seq_along(near)) near[[k]]$dct <- flip(near[[k]]$dct, sample(1:4, 1))
uploads <- c(near, as.list(signatures(500, "new")))
names(uploads) <- sprintf("up%04d", seq_along(uploads))
bodies <- file.path(work, sprintf("body-%04d.json", seq_along(uploads)))
for (k in seq_along(uploads)) {
  g <- uploads[[k]]
  writeLines(jsonlite::toJSON(list(signatures = list(c(list(name = names(uploads)[[k]]), g)),
                                   within = list(dct = 8)), auto_unbox = TRUE), bodies[[k]])
}

# The in-process call, whole (one upload per call, 1 thread).
q <- lapply(uploads, function(g) signature_set(list(g)))
times <- vapply(q, function(s) {
  t <- bench::hires_time()
  near_duplicates(s, a, within = c(dct = 8), threads = 1L)
  as.double(bench::hires_time() - t)
}, double(1))
record("inprocess_p50_us", round(stats::median(times) * 1e6, 1))
record("inprocess_p99_us", round(stats::quantile(times, 0.99)[[1]] * 1e6, 1))
close(a)

rscript <- file.path(R.home("bin"), "Rscript")
lib <- dirname(find.package("Ferrolune"))
pre <- sprintf(".libPaths(c(%s, .libPaths())); suppressMessages(library(Ferrolune))", deparse(lib))
started <- file.path(work, "server.out")
pid_of <- function(name) file.path(work, paste0(name, ".pid"))
save_pid <- function(name) sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_of(name)))
system2(rscript, c("-e", shQuote(sprintf("%s; %s; serve_archive(%s, port = 0L, workers = %dL, log = FALSE)",
                                          pre, save_pid("server"), deparse(dir), workers))),
        stdout = started, stderr = started, wait = FALSE)
url <- NULL
for (t in 1:600) {
  said <- if (file.exists(started)) readLines(started, warn = FALSE) else character()
  hit <- regmatches(said, regexpr("http://127\\.0\\.0\\.1:[0-9]+", said))
  if (length(hit)) {
    url <- hit[[1]]
    break
  }
  Sys.sleep(0.1)
}
if (is.null(url)) stop("the server did not start: ", paste(said, collapse = "\n"))
Sys.sleep(2)  # the worker processes open the archive

# The writer: a batch of 1,000 every second for the run's length.
writer <- file.path(work, "writer.R")
writeLines(c(pre, save_pid("writer"), sprintf("source(%s)", deparse(normalizePath("bench/serve_data.R"))),
             sprintf("pool <- readRDS(%s)", deparse(file.path(work, "pool.rds"))),
             sprintf("a <- open_archive(%s, writable = TRUE)", deparse(dir)),
             sprintf("for (b in seq_len(%d)) {", seconds + 2L),
             "  archive_add(a, random_signatures(1000, sprintf('w%03d_', b), pool))",
             "  Sys.sleep(1)", "}"), writer)
saveRDS(pool, file.path(work, "pool.rds"))
# SERVE_WRITER=0: no writer, to tell what its commits cost the latency.
if (Sys.getenv("SERVE_WRITER", "1") != "0") system2(rscript, file.path(work, "writer.R"), stdout = file.path(work, "writer.out"),
        stderr = file.path(work, "writer.out"), wait = FALSE)

lua <- file.path(work, "wrk.lua")
writeLines(c(sprintf("local dir = %s", deparse(work)), "local bodies = {}",
             "init = function(args)",
             sprintf("  for i = 1, %d do", length(bodies)),
             "    local f = io.open(string.format('%s/body-%04d.json', dir, i)); bodies[i] = f:read('*a'); f:close()",
             "  end", "end",
             "request = function()",
             "  return wrk.format('POST', '/near-duplicates', {['Content-Type'] = 'application/json'}, bodies[math.random(#bodies)])",
             "end",
             "done = function(summary, latency, requests)",
             "  io.write(string.format('p50_us\\t%d\\np99_us\\t%d\\nrequests\\t%d\\nnon2xx\\t%d\\nsocket_errors\\t%d\\nseconds\\t%.2f\\n',",
             "    latency:percentile(50), latency:percentile(99), summary.requests, summary.errors.status,",
             "    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,",
             "    summary.duration / 1e6))",
             "end"), lua)
res <- system2("wrk", c("-t4", "-c16", sprintf("-d%ds", seconds), "--timeout", "5s", "-s", lua,
                        paste0(url, "/near-duplicates")), stdout = TRUE)
kv <- grep("^[a-z0-9_]+\t", res, value = TRUE)
for (line in kv) {
  p <- strsplit(line, "\t")[[1]]
  record(paste0("http_", p[[1]]), p[[2]])
}
record("http_rps", round(as.double(sub(".*\t", "", grep("^requests\t", kv, value = TRUE))) /
                           as.double(sub(".*\t", "", grep("^seconds\t", kv, value = TRUE)))))
# The server saw the writer's commits: its state now.
h <- jsonlite::fromJSON(paste(readLines(paste0(url, "/health"), warn = FALSE), collapse = ""))
record("served_members_at_end", h$members)
record("workers", workers)
record("members", n)
# The server's processes end with the one that started them.
for (name in c("server", "writer")) {
  if (file.exists(pid_of(name))) tools::pskill(as.integer(readLines(pid_of(name))), tools::SIGTERM)
}
