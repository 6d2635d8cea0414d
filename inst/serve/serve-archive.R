#!/usr/bin/env Rscript
# Serves an archive over HTTP until interrupted (see ?serve_archive):
#
#   FERROLUNE_TOKEN=... Rscript serve-archive.R ARCHIVE [--port 8080] [--host 127.0.0.1]
#       [--workers 1] [--log FILE|-] [--max-body BYTES] [--max-signatures N]
#
# The token is read from the environment variable FERROLUNE_TOKEN only: a
# command line can be read by every user of the machine.
args <- commandArgs(trailingOnly = TRUE)
usage <- function() {
  cat("usage: serve-archive.R ARCHIVE [--port N] [--host ADDRESS] [--workers N] [--log FILE|-|off]",
      "[--max-body BYTES] [--max-signatures N]\n", file = stderr())
  quit(status = 2)
}
if (!length(args) || args[[1]] %in% c("-h", "--help")) usage()
opts <- list(path = args[[1]])
rest <- args[-1]
if (length(rest) %% 2) usage()
for (k in seq(1, length(rest), by = 2)) {
  value <- rest[[k + 1]]
  switch(rest[[k]],
         "--port" = opts$port <- as.integer(value),
         "--host" = opts$host <- value,
         "--workers" = opts$workers <- as.integer(value),
         "--log" = opts$log <- if (value == "-") "" else if (value == "off") FALSE else value,
         "--max-body" = opts$max_body <- as.numeric(value),
         "--max-signatures" = opts$max_signatures <- as.integer(value),
         "--token" = {
           cat("serve-archive.R: give the token in FERROLUNE_TOKEN, not on the command line\n",
               file = stderr())
           quit(status = 2)
         },
         usage())
}
do.call(Ferrolune::serve_archive, opts)
