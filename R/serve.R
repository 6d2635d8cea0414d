#' Serve an archive over HTTP
#'
#' Keeps an archive open in one R process and answers searches against it
#' over HTTP/1.1, for upload pipelines that are not written in R (a web back
#' end, a queue worker, `curl`). The archive is served read-only; its writer
#' (another process with `open_archive(writable = TRUE)`) goes on adding and
#' removing meanwhile, and each new commit is served within `refresh`
#' seconds. `serve_archive()` blocks until it is interrupted (Ctrl-C, or
#' `SIGINT`/`SIGTERM` to `Rscript`); from the shell:
#'
#' ```sh
#' FERROLUNE_TOKEN=secret Rscript -e 'Ferrolune::serve_archive("path/to/archive")'
#' # or, with the options as flags:
#' FERROLUNE_TOKEN=secret Rscript "$(Rscript -e 'cat(system.file("serve", "serve-archive.R", package = "Ferrolune"))')" \
#'   path/to/archive --port 8080
#' ```
#'
#' @section The contract:
#' Requests and responses are JSON (`Content-Type: application/json`).
#' Signatures are given as objects with the fields of a signature:
#' `{"name": "clip-1", "dct": "0x9f3a...", "mw": [248, 117, ...], "rd": [...],
#' "hstrada": [...]}` (`name` is optional, the byte fields are arrays of
#' whole numbers, read as [signature_set()] reads integer vectors).
#'
#' * `GET /health`: `200`, `{"members": <live members>, "generation":
#'   <committed state served>}`. Never needs the token.
#' * `POST /near-duplicates`, body `{"signatures": [...], "within": {"dct": 8,
#'   "mw": 0.25}}` and optionally `"measures": [...]`: `200`,
#'   `{"generation": <state searched>, "pairs": [{"i": 1, "j": 123, "x":
#'   "clip-1", "y": "m000123", "dct": 2, "mw": 0.0139}, ...]}`, the rows of
#'   `near_duplicates(q, a, within, measures)` for that state: `i` the
#'   position of the signature in the request, `j` its match's position in
#'   the archive.
#' * `POST /nearest`, body `{"signatures": [...], "k": 10}` and optionally
#'   `"by"` and `"measures"`: `200`, `{"generation": ..., "nearest": [{"i",
#'   "j", "rank", "x", "y", <measures>}, ...]}`, the rows of
#'   `nearest_videos(q, a, k, by, measures)`.
#'
#' Numbers are written so that they read back as the same doubles (the
#' shortest of 15 to 17 significant digits that does); a name that is `NA`
#' is `null`. A request is answered from the state it began with: a commit
#' that lands meanwhile is served from the next request on.
#'
#' Errors have a JSON body `{"error": <condition class>, "message": <text>}`
#' and never stop the server: `400` for a request that cannot be read
#' (malformed JSON: `ferrolune_request_error`; a bad signature: the class
#' [signature_set()] gives it, e.g. `ferrolune_parse_error`; limits out of
#' range: `ferrolune_argument_error`), `401` without the right token, `404`
#' for an unknown path, `405` for a method a path does not take, `411` for
#' a body without a `Content-Length`, `413` for a body over `max_body`
#' bytes or more than `max_signatures` signatures, and `500` only for a
#' fault of the server itself (the archive became unreadable, say).
#'
#' @section Who may ask:
#' With a token, every request but `GET /health` must carry the header
#' `Authorization: Bearer <token>`; the token is compared in time that does
#' not depend on where it differs. Give the token through an environment
#' variable (`FERROLUNE_TOKEN`, read when `token` is `NULL`), never on a
#' command line, where other users of the machine can read it. Serving on
#' an address other than loopback without a token is refused.
#'
#' @section Logging:
#' One line per request, in the Common Log Format followed by the number of
#' signatures and the time taken: `127.0.0.1 - - [01/Jan/2027:20:41:07
#' +0000] "POST /near-duplicates HTTP/1.1" 200 412 3 187us`.
#'
#' @section The server:
#' Each serving process runs one loop: it waits for a request on its
#' connections (an HTTP/1.1 server of the package's own, in C++, run by
#' that loop: no thread of its own), answers it with the package's search,
#' and between requests looks for a newer committed state. Moving to it
#' shares every segment file the two states have in common, so a commit
#' costs the opening of its new files only (well under a millisecond for a
#' small add to an archive of 1e6). With `workers = N`, N forked processes
#' serve the one listening socket: a process busy answering takes no new
#' connection, and each takes new ones while it holds fewest, so a client's
#' pool of keep-alive connections spreads over them. A process that ends
#' is started anew; all of them end with the process that started them,
#' however it ends. Give about as many workers as the machine has cores to
#' spare beside the clients; each search runs on `threads` threads (1 by
#' default: one upload is a small search, and the processes serve many at
#' once).
#'
#' @param path The archive's directory, or an archive from [open_archive()]
#'   (served as it is; a writable one is refreshed only by its own commits).
#' @param port,host Where to listen: a port (0: any free one, printed at
#'   the start) and a numeric address or `"localhost"` (names are not looked
#'   up). `host` defaults to loopback.
#' @param token The bearer token requests must carry, or `NULL` to take it
#'   from the environment variable `FERROLUNE_TOKEN` (none when unset or
#'   empty).
#' @param max_body Largest request body in bytes (16 MB by default).
#' @param max_signatures Most signatures in one request.
#' @param max_k Largest `k` of `/nearest`.
#' @param refresh Seconds between checks for a newer committed state.
#' @param log Where the request log goes: `""` the console (standard
#'   error), a file name (appended to), or `FALSE` for none.
#' @param workers Processes answering requests (see "The server").
#' @param threads Threads of each search (see [near_duplicates()]), checked
#'   at the start.
#' @return Nothing: it returns, invisibly, when interrupted.
#' @examples
#' \dontrun{
#' serve_archive("archive", port = 8080)
#' # curl -s localhost:8080/health
#' # curl -s -H 'Content-Type: application/json' \
#' #   -d '{"signatures": [{"name": "q", "dct": "0x...", "mw": [...],
#' #        "rd": [...], "hstrada": [...]}], "within": {"dct": 8}}' \
#' #   localhost:8080/near-duplicates
#' }
#' @export
serve_archive <- function(path, port = 8080L, host = "127.0.0.1", token = NULL,
                          max_body = 16 * 1024^2, max_signatures = 10000L, max_k = 1000L,
                          refresh = 1, log = "", workers = 1L, threads = 1L) {
  s <- serve_setup(path, port, host, token, max_body, max_signatures, max_k, refresh, log, workers,
                   threads)
  on.exit(serve_stop(s), add = TRUE)
  serve_message(sprintf("Serving %s at http://%s:%d/ (%s signatures, commit %s%s); interrupt to stop",
                        s$path, host, s$port, format_count(s$info$live), format(s$info$generation),
                        if (s$workers > 1) sprintf(", %d processes", s$workers) else ""))
  if (s$workers == 1) serve_loop(s) else serve_workers(s)
  invisible(NULL)
}

# Checks the arguments, opens the archive and listens: the server's state.
serve_setup <- function(path, port, host, token, max_body, max_signatures, max_k, refresh, log,
                        workers, threads) {
  port <- serve_count(port, "port", 65535, "a port number from 0 to 65535 (0: any free port)",
                      least = 0)
  if (is.object(host) || !is.character(host) || length(host) != 1 || is.na(host) || !nzchar(host)) {
    abort_argument("host", "an address to listen on (one string)", host)
  }
  if (is.null(token)) token <- Sys.getenv("FERROLUNE_TOKEN", "")
  if (is.object(token) || !is.character(token) || length(token) != 1 || is.na(token)) {
    abort_argument("token", "a string or NULL", token)
  }
  if (!nzchar(token) && !is_loopback(host)) {
    abort_ferrolune(sprintf(paste("serving on %s, beyond this machine, needs a token:",
                                  "set FERROLUNE_TOKEN or pass `token`"), host),
                    c("ferrolune_serve_error", "ferrolune_argument_error"))
  }
  s <- new.env(parent = emptyenv())
  s$max_body <- check_size_arg(max_body, "max_body")
  s$max_signatures <- serve_count(max_signatures, "max_signatures")
  s$max_k <- serve_count(max_k, "max_k")
  s$refresh <- check_seconds_arg(refresh, "refresh")
  s$workers <- serve_count(workers, "workers", 256, "a number of processes from 1 to 256")
  s$threads <- check_threads(threads)
  s$token <- if (nzchar(token)) charToRaw(enc2utf8(token)) else NULL
  s$log_to <- serve_log_target(log)
  s$archive <- if (is_archive(path)) path else open_archive(path)
  s$path <- s$archive$path
  s$info <- archive_info(s$archive)
  s$checked <- serve_clock()
  res <- .Call(FerroluneServeListen, enc2utf8(host), as.integer(port))
  if (is.character(res)) abort_ferrolune(res, "ferrolune_serve_error")
  s$listener <- res$pointer
  s$port <- res$port
  s
}

# Answers requests from this process until interrupted.
serve_loop <- function(s) {
  s$log <- serve_log_open(s$log_to)
  server <- .Call(FerroluneServeStart, s$listener, s$max_body)
  if (is.character(server)) abort_ferrolune(server, "ferrolune_serve_error")
  s$server <- server
  repeat {
    req <- .Call(FerroluneServeNext, server, 100L)
    if (!is.null(req)) serve_one(s, req)
    serve_refresh(s)
    # A serving process outlives no process that started it (SIGTERM or
    # SIGKILL end that one at once, with no time to stop the others). It
    # ends itself at once: a child of mcparallel() that returns waits for
    # its parent's leave to exit, which a parent that is gone never gives.
    if (!is.null(s$parent) && .Call(FerroluneServeOrphaned, s$parent)) {
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
  }
}

# `workers` processes answering on the one socket, each with the archive
# open: the calling process watches them, starts a process anew when one
# ends, and stops them all when interrupted.
serve_workers <- function(s) {
  s$parent <- as.double(Sys.getpid())
  start <- function() {
    parallel::mcparallel({
      s$archive <- open_archive(s$path)
      s$info <- archive_info(s$archive)
      serve_loop(s)
    }, silent = TRUE)
  }
  jobs <- lapply(seq_len(s$workers), function(k) start())
  on.exit({
    for (j in jobs) tools::pskill(j$pid, tools::SIGTERM)
    suppressWarnings(parallel::mccollect(jobs, wait = TRUE))
  }, add = TRUE)
  repeat {
    done <- parallel::mccollect(jobs, wait = FALSE, timeout = 0.2)
    if (!is.null(done)) {
      pids <- as.integer(names(done))
      for (k in which(vapply(jobs, function(j) j$pid %in% pids, logical(1)))) {
        serve_message(sprintf("a serving process (%d) ended; starting another", jobs[[k]]$pid))
        jobs[[k]] <- start()
      }
    }
  }
}

serve_stop <- function(s) {
  .Call(FerroluneServeStop, s$server, s$listener)
  s$server <- NULL
  s$listener <- NULL
  if (inherits(s$log, "connection")) close(s$log)
  invisible(NULL)
}

serve_one <- function(s, req) {
  if (req$status != 0L) {  # answered by the server itself (a request it could not frame)
    serve_log(s, req, req$status, req$bytes, 0L, serve_clock())
    return(invisible())
  }
  res <- serve_request(s, req)
  .Call(FerroluneServeRespond, s$server, req$id, res$status, res$body)
  invisible()
}

# Reopens the archive when `refresh` seconds have gone by since the last
# look and its directory changed (a commit renames a new manifest into it;
# a change within the clock's last tick may not move the time stamp, so a
# stamp younger than a second is never trusted); a failure keeps the state
# served.
serve_refresh <- function(s) {
  # Seconds as plain doubles: this runs after every request, and the
  # difference of two times (difftime) cost 20 us of the 120 a request takes.
  now <- serve_clock()
  if (now - s$checked < s$refresh) return(invisible(FALSE))
  s$checked <- now
  stamp <- as.double(file.info(s$path, extra_cols = FALSE)$mtime)
  if (identical(stamp, s$stamp) && now - stamp > 1) {
    return(invisible(FALSE))
  }
  tryCatch({
    archive_refresh(s$archive)
    s$info <- s$archive$state$info
    s$stamp <- stamp
  }, error = function(e) serve_message(paste("refresh failed, serving the state before:",
                                             conditionMessage(e))))
  invisible(TRUE)
}

is_loopback <- function(host) {
  host %in% c("localhost", "::1", "[::1]") || grepl("^127\\.[0-9]+\\.[0-9]+\\.[0-9]+$", host)
}

serve_count <- function(x, arg, most = 2^31 - 1, must = "a whole number from 1", least = 1) {
  if (is.object(x) || !is.numeric(x) || length(x) != 1 || is.na(x) || x < least || x > most ||
      x != round(x)) {
    abort_argument(arg, must, x)
  }
  as.integer(x)
}

check_size_arg <- function(x, arg) {
  if (is.object(x) || !is.numeric(x) || length(x) != 1 || is.na(x) || x < 1 || x > 2^31) {
    abort_argument(arg, "a number of bytes from 1 to 2^31", x)
  }
  as.double(x)
}

check_seconds_arg <- function(x, arg) {
  if (is.object(x) || !is.numeric(x) || length(x) != 1 || is.na(x) || x < 0 || !is.finite(x)) {
    abort_argument(arg, "a number of seconds from 0", x)
  }
  as.double(x)
}

serve_message <- function(text) cat(text, "\n", sep = "", file = stderr())

# ---------------------------------------------------------------------------
# The app: one function per request, whatever goes wrong answered with a
# status and a JSON body.

serve_clock <- function() as.double(Sys.time())

serve_request <- function(s, req) {
  t0 <- serve_clock()
  res <- tryCatch(serve_route(s, req, t0), error = function(e) {
    if (inherits(e, "ferrolune_request_failure")) {
      return(serve_fail(s, req, e$status, e$class_name, conditionMessage(e), t0, e$signatures))
    }
    serve_fail(s, req, 500L, class(e)[[1]], conditionMessage(e), t0)
  })
  res
}

# A client's mistake, raised inside a handler and answered with `status`.
request_failure <- function(status, class_name, message, signatures = 0L) {
  stop(structure(class = c("ferrolune_request_failure", "error", "condition"),
                 list(message = message, call = NULL, status = status, class_name = class_name,
                      signatures = signatures)))
}

serve_route <- function(s, req, t0) {
  path <- req$path
  method <- req$method
  routes <- list("/health" = "GET", "/near-duplicates" = "POST", "/nearest" = "POST")
  if (!path %in% names(routes)) request_failure(404L, "ferrolune_request_error", "no such path")
  if (!identical(method, routes[[path]])) {
    request_failure(405L, "ferrolune_request_error", sprintf("%s takes %s", path, routes[[path]]))
  }
  if (path == "/health") {
    return(serve_json(s, req, 200L, sprintf('{"members":%s,"generation":%s}',
                                            json_number(s$info$live),
                                            json_number(s$info$generation)), t0, 0L))
  }
  if (!is.null(s$token) && !token_matches(req$authorization, s$token)) {
    request_failure(401L, "ferrolune_unauthorized", "a valid bearer token is needed")
  }
  body <- read_body(s, req)
  q <- request_signatures(s, body)
  generation <- s$info$generation
  out <- if (path == "/near-duplicates") {
    serve_near_duplicates(s, body, q)
  } else {
    serve_nearest(s, body, q)
  }
  json <- .Call(FerroluneServeRowsJson, as.double(generation), out$key, out$rows)
  serve_json(s, req, 200L, json, t0, length(q))
}

serve_near_duplicates <- function(s, body, q) {
  within <- body$within
  if (!is.list(within) || !length(within) || is.null(names(within))) {
    request_failure(400L, "ferrolune_argument_error",
                    '"within" must be an object of limits, e.g. {"dct": 8, "mw": 0.25}')
  }
  if (!all(vapply(within, function(v) is.numeric(v) && length(v) == 1, logical(1)))) {
    request_failure(400L, "ferrolune_argument_error", 'every limit of "within" must be a number')
  }
  within <- unlist(within)
  measures <- request_measures(body)
  rows <- client_errors(near_duplicates(q, s$archive, within = within, measures = measures,
                                        threads = s$threads))
  list(key = "pairs", rows = rows)
}

serve_nearest <- function(s, body, q) {
  k <- if (is.null(body$k)) 10L else body$k
  if (!is.numeric(k) || length(k) != 1 || is.na(k) || k < 1 || k > s$max_k || k != round(k)) {
    request_failure(400L, "ferrolune_argument_error",
                    sprintf('"k" must be a whole number from 1 to %s', format_count(s$max_k)))
  }
  by <- if (is.null(body$by)) "dct" else body$by
  if (!is.character(by) || length(by) != 1) {
    request_failure(400L, "ferrolune_argument_error", '"by" must be the name of a measure')
  }
  measures <- request_measures(body)
  rows <- client_errors(nearest_videos(q, s$archive, k = k, by = by, measures = measures,
                                       threads = s$threads))
  list(key = "nearest", rows = rows)
}

request_measures <- function(body) {
  m <- body$measures
  if (is.null(m)) return(NULL)
  if (is.list(m) && !length(m)) return(character())  # []
  if (!is.character(m) || anyNA(m)) {
    request_failure(400L, "ferrolune_argument_error", '"measures" must be an array of names')
  }
  m
}

# The package's errors from a search are the client's (a limit out of
# range, a measure that does not exist), but for the archive's own: those
# are the server's.
client_errors <- function(expr) {
  tryCatch(expr, ferrolune_error = function(e) {
    if (inherits(e, "ferrolune_archive_error")) stop(e)
    request_failure(400L, class(e)[[1]], conditionMessage(e))
  })
}

read_body <- function(s, req) {
  raw <- req$body
  if (length(raw) > s$max_body) {
    request_failure(413L, "ferrolune_request_too_large",
                    sprintf("the body is over %s bytes", format_count(s$max_body)))
  }
  # Read in C++ (FerroluneServeParse): objects as named lists, arrays of
  # one type of scalar as vectors, numbers as doubles.
  body <- .Call(FerroluneServeParse, raw)
  if (is.character(body)) request_failure(400L, "ferrolune_request_error", body)
  body <- body[[1]]
  if (!is.list(body) || is.null(names(body))) {
    request_failure(400L, "ferrolune_request_error", "the body must be a JSON object")
  }
  body
}

# The request's signatures as a set, or a 400/413 naming what is wrong.
request_signatures <- function(s, body) {
  sigs <- body$signatures
  if (!is.list(sigs) || !is.null(names(sigs))) {
    request_failure(400L, "ferrolune_request_error", '"signatures" must be an array of signatures')
  }
  if (length(sigs) > s$max_signatures) {
    request_failure(413L, "ferrolune_request_too_large",
                    sprintf("%s signatures, more than the %s a request may hold",
                            format_count(length(sigs)), format_count(s$max_signatures)),
                    length(sigs))
  }
  if (!length(sigs)) request_failure(400L, "ferrolune_request_error", '"signatures" is empty')
  named <- vapply(sigs, function(g) !is.null(g$name), logical(1))
  if (any(named) && !all(named)) {
    request_failure(400L, "ferrolune_request_error", "either every signature has a name or none")
  }
  one <- function(g, k) {
    if (!is.list(g) || is.null(names(g))) {
      request_failure(400L, "ferrolune_signature_error", sprintf("signature %d is not an object", k))
    }
    list(dct = json_string(g$dct, k, "dct"), mw = json_bytes(g$mw, k, "mw"),
         rd = json_bytes(g$rd, k, "rd"), hstrada = json_bytes(g$hstrada, k, "hstrada"))
  }
  sets <- Map(one, sigs, seq_along(sigs))
  if (all(named)) {
    names(sets) <- vapply(seq_along(sigs), function(k) json_string(sigs[[k]]$name, k, "name"),
                          character(1))
  }
  tryCatch(signature_set(sets), ferrolune_error = function(e) {
    request_failure(400L, class(e)[[1]], conditionMessage(e), length(sigs))
  })
}

json_string <- function(v, k, field) {
  if (!is.character(v) || length(v) != 1) {
    request_failure(400L, "ferrolune_signature_error",
                    sprintf('"%s" of signature %d must be a string', field, k))
  }
  v
}

json_bytes <- function(v, k, field) {
  if (is.list(v) && !length(v)) v <- double()  # []
  if (!is.numeric(v) || anyNA(v)) {
    request_failure(400L, "ferrolune_signature_error",
                    sprintf('"%s" of signature %d must be an array of numbers', field, k))
  }
  as.double(v)
}

# ---------------------------------------------------------------------------
# Responses.

serve_json <- function(s, req, status, json, t0, signatures) {
  body <- if (is.raw(json)) json else charToRaw(enc2utf8(json))
  serve_log(s, req, status, length(body), signatures, t0)
  list(status = status, headers = list("Content-Type" = "application/json"), body = body)
}

serve_fail <- function(s, req, status, class_name, message, t0, signatures = 0L) {
  json <- paste0('{"error":', json_text(class_name), ',"message":', json_text(message), "}")
  serve_json(s, req, status, json, t0, signatures)
}

token_matches <- function(header, token) {
  if (!is.character(header) || length(header) != 1) return(FALSE)
  given <- charToRaw(header)
  expected <- c(charToRaw("Bearer "), token)
  # Every byte of the expected header is compared, wherever they differ.
  n <- length(expected)
  padded <- c(given, raw(max(0L, n - length(given))))[seq_len(n)]
  differ <- as.integer(xor(padded, expected))
  sum(differ) == 0L && length(given) == n
}

# JSON strings of a character vector (NA as null), escaped as JSON needs:
# the backslash, the quote and the control characters.
json_text <- function(x) {
  x <- enc2utf8(as.character(x))
  out <- gsub("\"", "\\\"", gsub("\\", "\\\\", x, fixed = TRUE), fixed = TRUE)
  ctl <- which(grepl("[\001-\037]", out, perl = TRUE))
  for (k in ctl) {
    cp <- utf8ToInt(out[[k]])
    parts <- vapply(cp, function(c) if (c < 32L) sprintf("\\u%04x", c) else intToUtf8(c),
                    character(1))
    out[[k]] <- paste(parts, collapse = "")
  }
  out <- paste0('"', out, '"')
  out[is.na(x)] <- "null"
  out
}

# Doubles as JSON numbers that read back as the same doubles: whole
# numbers as such, others with 17 significant digits (which every correctly
# rounding reader reads back to the same double). Not finite: null.
json_number <- function(v) {
  v <- as.double(v)
  whole <- is.finite(v) & v == trunc(v) & abs(v) < 2^53
  out <- character(length(v))
  out[whole] <- sprintf("%.0f", v[whole])
  rest <- which(!whole & is.finite(v))
  out[rest] <- sprintf("%.17g", v[rest])
  out[!is.finite(v)] <- "null"
  out
}

# Where the log goes: NULL (nowhere), "" (the console) or a file's path,
# opened by each serving process for appending.
serve_log_target <- function(log) {
  if (isFALSE(log) || is.null(log)) return(NULL)
  if (!is.character(log) || length(log) != 1 || is.na(log)) {
    abort_argument("log", '"" (the console), a file name or FALSE', log)
  }
  if (!nzchar(log)) return("")
  path.expand(log)
}

serve_log_open <- function(target) {
  if (is.null(target) || identical(target, "")) return(target)
  file(target, open = "a")
}

serve_log <- function(s, req, status, bytes, signatures, t0) {
  if (is.null(s$log)) return(invisible())
  us <- round((serve_clock() - t0) * 1e6)
  what <- if (req$status != 0L) "-" else sprintf("%s %s HTTP/1.1", req$method, req$path)
  line <- sprintf('%s - - [%s] "%s" %d %d %d %sus', req$remote,
                  format(Sys.time(), "%d/%b/%Y:%H:%M:%S %z", tz = "UTC"), what, as.integer(status),
                  as.integer(bytes), as.integer(signatures), format(us, scientific = FALSE))
  if (identical(s$log, "")) cat(line, "\n", sep = "", file = stderr()) else {
    writeLines(line, s$log)
    flush(s$log)
  }
  invisible()
}
