# serve_archive(): a server in a child process on a free loopback port,
# asked with a real HTTP client. Its answers are the in-process calls' to the
# bit; a client's mistakes get 4xx and never stop it.

# How long a request, or the server's start, may take before it is taken
# for a hang. It bounds only a failure: at load 100 on two cores a request
# here is answered in seconds, and a server that died is seen at once.
hang_seconds <- 600

skip_if_no_server <- function() {
  skip_on_os("windows")
  for (p in c("jsonlite", "curl")) skip_if_not_installed(p)
}

# Starts serve_archive(dir, ...) in a new R process on a free port; returns
# its url, pid and log file, and stops it when the calling test ends.
serve_child <- function(dir, ..., env = character(), envir = parent.frame()) {
  args <- list(...)
  log <- tempfile("serve-log")
  script <- tempfile("serve", fileext = ".R")
  if (!"log" %in% names(args)) args$log <- log
  call <- paste0("Ferrolune::serve_archive(", deparse(dir), ", port = 0L",
                 paste0(", ", names(args), " = ", vapply(args, deparse1, ""), collapse = ""), ")")
  lib <- dirname(find.package("Ferrolune"))
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
               sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(paste0(log, ".pid"))),
               call), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, c("--vanilla", script), env = env, stdout = paste0(log, ".out"),
          stderr = paste0(log, ".out"), wait = FALSE)
  server <- list(url = NA_character_, log = log, pid = NA_integer_)
  # As long as R takes to start and load the package, however loaded the
  # machine; a server that died is reported with what it printed.
  out <- paste0(log, ".out")
  start <- proc.time()[["elapsed"]]
  while (proc.time()[["elapsed"]] - start < hang_seconds) {
    if (!is.na(server$pid) && !process_running(server$pid)) break
    if (is.na(server$pid) && file.exists(paste0(log, ".pid"))) {
      server$pid <- as.integer(readLines(paste0(log, ".pid")))
      withr::defer(tools::pskill(server$pid, tools::SIGKILL), envir = envir)
    }
    said <- if (file.exists(out)) readLines(out, warn = FALSE) else character()
    at <- regmatches(said, regexpr("http://127\\.0\\.0\\.1:[0-9]+", said))
    if (length(at)) {
      server$url <- at[[1]]
      return(server)
    }
    if (any(grepl("^Error", said))) break
    Sys.sleep(0.1)
  }
  stop("the server did not start:\n", paste(readLines(paste0(log, ".out")), collapse = "\n"))
}

# One request: the status and the body parsed (doubles exactly as written).
ask <- function(server, path, body = NULL, token = NULL, method = NULL) {
  h <- curl::new_handle(timeout = hang_seconds)
  if (!is.null(body)) {
    curl::handle_setopt(h, postfields = if (is.character(body)) body else json_of(body))
  }
  if (!is.null(method)) curl::handle_setopt(h, customrequest = method)
  headers <- c("Content-Type" = "application/json")
  if (!is.null(token)) headers <- c(headers, Authorization = paste("Bearer", token))
  do.call(curl::handle_setheaders, c(list(h), as.list(headers)))
  res <- curl::curl_fetch_memory(paste0(server$url, path), handle = h)
  text <- rawToChar(res$content)
  list(status = res$status_code, body = jsonlite::parse_json(text, simplifyVector = TRUE),
       text = text)
}

json_of <- function(x) as.character(jsonlite::toJSON(x, auto_unbox = TRUE, digits = NA, null = "null"))

# Signatures as a request holds them.
request_of <- function(s) {
  lapply(seq_along(s), function(k) c(list(name = names(s)[[k]]), s[[k]]))
}

# The rows a response holds as the data frame the in-process call returns.
rows_frame <- function(rows, like) {
  out <- as.data.frame(rows, stringsAsFactors = FALSE)
  for (col in names(like)) {
    if (is.integer(like[[col]])) out[[col]] <- as.integer(out[[col]])
    if (is.double(like[[col]])) out[[col]] <- as.double(out[[col]])
  }
  out
}

serving_fixture <- function() {
  s <- planted_signatures(400, seed = 7)
  dir <- archive_dir()
  a <- open_archive(dir, create = TRUE, writable = TRUE)
  archive_add(a, s[1:300])
  list(s = s, dir = dir, a = a)
}

test_that("searches over HTTP equal the in-process calls to the bit, and follow the writer's commits", {
  skip_if_no_server()
  f <- serving_fixture()
  server <- serve_child(f$dir, refresh = 0.1)
  q <- f$s[c(1:40, 301:340)]
  within <- list(dct = 12, mw = 0.25, rd = 0.2)

  check_state <- function(generation) {
    reader <- open_archive(f$dir)
    on.exit(close(reader))
    res <- ask(server, "/near-duplicates", list(signatures = request_of(q), within = within))
    expect_identical(res$status, 200L)
    expect_identical(res$body$generation, generation)
    want <- near_duplicates(q, reader, within = unlist(within))
    expect_gt(nrow(want), 0)
    expect_identical(rows_frame(res$body$pairs, want), as.data.frame(unclass(want))[names(want)])
    res <- ask(server, "/nearest", list(signatures = request_of(q[1:5]), k = 4, by = "mw",
                                         measures = list("dct", "rd")))
    expect_identical(res$status, 200L)
    want <- nearest_videos(q[1:5], reader, k = 4, by = "mw", measures = c("dct", "rd"))
    expect_identical(rows_frame(res$body$nearest, want), as.data.frame(unclass(want))[names(want)])
  }
  g1 <- summary(f$a)$generation
  expect_identical(ask(server, "/health")$body, list(members = 300L, generation = as.integer(g1)))
  check_state(as.integer(g1))

  # The writer commits: the server answers from the new state once it has
  # looked (every 0.1 s here, once it gets a core), and says which state it
  # searched.
  archive_add(f$a, f$s[301:400])
  archive_remove(f$a, 5)
  g2 <- summary(f$a)$generation
  # Two commits: the server may serve the one between them for a moment.
  start <- proc.time()[["elapsed"]]
  while (ask(server, "/health")$body$generation != g2 &&
         proc.time()[["elapsed"]] - start < hang_seconds) Sys.sleep(0.05)
  expect_identical(ask(server, "/health")$body, list(members = 399L, generation = as.integer(g2)))
  check_state(as.integer(g2))
  close(f$a)
})

test_that("a client's mistakes get 4xx with the condition's class, and need the token first", {
  skip_if_no_server()
  f <- serving_fixture()
  server <- serve_child(f$dir, max_body = 20000, max_signatures = 3L,
                        env = "FERROLUNE_TOKEN=s3cret-token")
  good <- list(signatures = request_of(f$s[1:2]), within = list(dct = 8))
  bad_sig <- good
  bad_sig$signatures[[1]]$mw <- list(1, "x")
  bad_hex <- good
  bad_hex$signatures[[1]]$dct <- 12345
  cases <- list(
    list("/health", NULL, NULL, 200L, NULL),
    list("/near-duplicates", good, NULL, 401L, "ferrolune_unauthorized"),
    list("/near-duplicates", good, "s3cret-tokeN", 401L, "ferrolune_unauthorized"),
    list("/near-duplicates", good, "s3cret-token-longer", 401L, "ferrolune_unauthorized"),
    list("/near-duplicates", good, "s3cret-token", 200L, NULL),
    list("/near-duplicates", '{"signatures": [', "s3cret-token", 400L, "ferrolune_request_error"),
    list("/near-duplicates", "[1, 2]", "s3cret-token", 400L, "ferrolune_request_error"),
    list("/near-duplicates", list(signatures = "x", within = list(dct = 8)), "s3cret-token", 400L,
         "ferrolune_request_error"),
    list("/near-duplicates", bad_sig, "s3cret-token", 400L, "ferrolune_signature_error"),
    list("/near-duplicates", bad_hex, "s3cret-token", 400L, "ferrolune_signature_error"),
    list("/near-duplicates", modifyList(good, list(within = list(dct = 99))), "s3cret-token", 400L,
         "ferrolune_limit_error"),
    list("/near-duplicates", modifyList(good, list(within = list(mww = 1))), "s3cret-token", 400L,
         "ferrolune_argument_error"),
    list("/near-duplicates", modifyList(good, list(within = "dct")), "s3cret-token", 400L,
         "ferrolune_argument_error"),
    list("/nearest", modifyList(good, list(k = 0)), "s3cret-token", 400L, "ferrolune_argument_error"),
    list("/nearest", modifyList(good, list(by = "nope")), "s3cret-token", 400L,
         "ferrolune_argument_error"),
    list("/near-duplicates", list(signatures = request_of(f$s[1:4]), within = list(dct = 8)),
         "s3cret-token", 413L, "ferrolune_request_too_large"),
    list("/near-duplicates", strrep(" ", 30000), "s3cret-token", 413L, "ferrolune_request_too_large"),
    list("/elsewhere", NULL, "s3cret-token", 404L, "ferrolune_request_error"),
    list("/nearest", NULL, "s3cret-token", 405L, "ferrolune_request_error"),
    list("/health", "{}", NULL, 405L, "ferrolune_request_error")
  )
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    res <- ask(server, case[[1]], case[[2]], token = case[[3]])
    info <- paste(k, case[[1]], substr(res$text, 1, 120))
    expect_identical(res$status, case[[4]], info = info)
    if (res$status >= 400) {
      expect_named(res$body, c("error", "message"))
      expect_match(res$body$error, "^ferrolune_", info = info)
      if (!is.na(case[[5]])) expect_identical(res$body$error, case[[5]], info = info)
    }
  }
  # One line a request, in the Common Log Format and the time taken.
  lines <- readLines(server$log)
  expect_length(lines, length(cases))
  expect_match(lines[[2]], '^127\\.0\\.0\\.1 - - \\[[^]]+\\] "POST /near-duplicates HTTP/1\\.1" 401 [0-9]+ 0 [0-9]+us$')
})

test_that("hostile requests and slow clients leave the server answering, its memory flat", {
  skip_if_no_server()
  f <- serving_fixture()
  close(f$a)
  server <- serve_child(f$dir, log = FALSE, max_body = 65536)
  good <- json_of(list(signatures = request_of(f$s[1:3]), within = list(dct = 10, mw = 0.3)))
  want <- ask(server, "/near-duplicates", good)
  expect_identical(want$status, 200L)
  rss <- function() {
    status <- readLines(sprintf("/proc/%d/status", server$pid))
    as.double(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", status, value = TRUE)))
  }
  set.seed(3)
  bytes <- charToRaw(good)
  sweep <- function(rounds) {
    statuses <- integer()
    for (r in seq_len(rounds)) {
      b <- bytes
      kind <- r %% 4
      if (kind == 0) b <- b[seq_len(sample(length(b), 1))]                 # truncated
      if (kind == 1) b[sample(length(b), 3)] <- as.raw(sample(1:255, 3))   # flipped bytes
      if (kind == 2) b <- c(b, as.raw(sample(0:255, 200, replace = TRUE))) # trailing junk
      if (kind == 3) b <- b[-sample(length(b), 5)]                          # lost bytes
      res <- ask(server, "/near-duplicates", rawToChar(b[b != as.raw(0)]))
      statuses <- c(statuses, res$status)
    }
    statuses
  }
  first <- sweep(300)
  before <- rss()
  statuses <- sweep(1500)
  after <- rss()
  expect_true(all(c(first, statuses) %in% c(200L, 400L)))
  expect_gt(sum(statuses == 400L), 1000)
  # Flat: the second, larger sweep leaves no more than a few MB behind.
  expect_lt(after - before, 16 * 1024)

  # Raw sockets: requests cut off (the client goes away), one sent a few
  # bytes at a time, and heads the server refuses itself.
  port <- as.integer(sub(".*:", "", server$url))
  raw_request <- function(text, per = nchar(text, "bytes"), answer = TRUE) {
    con <- socketConnection("127.0.0.1", port, open = "r+b", blocking = TRUE,
                           timeout = hang_seconds)
    on.exit(close(con))
    bytes <- charToRaw(text)
    for (k in seq(1, length(bytes), by = per)) {
      writeBin(bytes[k:min(length(bytes), k + per - 1)], con)
      flush(con)
    }
    if (answer) readLines(con, n = 1, warn = FALSE) else invisible()
  }
  post <- function(body, length = nchar(body, "bytes")) {
    sprintf("POST /near-duplicates HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s", length, body)
  }
  for (k in 1:20) raw_request(substr(post(good), 1, 40), answer = FALSE)
  for (k in 1:20) raw_request(post(substr(good, 1, 50), length = nchar(good)), answer = FALSE)
  expect_match(raw_request(post(good), per = 7), "^HTTP/1.1 200 OK")
  refused <- list(
    c(post("x", length = 10^9), "413"),
    c("POST /near-duplicates HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "411"),
    c("POST /near-duplicates HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "400"),
    c(sprintf("GET /health HTTP/1.1\r\nX: %s\r\n\r\n", strrep("a", 70000)), "431"),
    c("GET /health HTTP/2.0\r\n\r\n", "505"),
    c("GET  /health HTTP/1.1\r\n\r\n", "400"),
    c("\r\n\r\n", "400"),
    c("GET /health HTTP/1.1\r\nNo colon here\r\n\r\n", "400")
  )
  for (r in refused) expect_match(raw_request(r[[1]]), paste0("^HTTP/1.1 ", r[[2]], " "), info = r[[1]])
  # Slow clients holding connections open with half a request do not keep
  # others from being answered.
  slow <- lapply(1:8, function(k) {
    con <- socketConnection("127.0.0.1", port, open = "r+b", blocking = TRUE,
                           timeout = hang_seconds)
    writeBin(charToRaw(substr(post(good), 1, 30 + k)), con)
    flush(con)
    con
  })
  expect_identical(ask(server, "/near-duplicates", good)$text, want$text)
  for (con in slow) close(con)
  expect_identical(ask(server, "/near-duplicates", good)$text, want$text)
  expect_identical(ask(server, "/near-duplicates", strrep("[", 70000))$status, 413L)
  expect_identical(ask(server, "/health")$status, 200L)
})

test_that("serving processes end with the process that started them, however it ended", {
  skip_if_no_server()
  skip_if(!nzchar(Sys.which("pgrep")))
  dir <- archive_dir()
  a <- open_archive(dir, create = TRUE, writable = TRUE)
  archive_add(a, planted_signatures(20, seed = 2))
  close(a)
  server <- serve_child(dir, workers = 2L, log = FALSE)
  children <- function() as.integer(suppressWarnings(system2("pgrep", c("-P", server$pid), stdout = TRUE)))
  for (t in 1:600) if (length(children()) >= 2) break else Sys.sleep(0.1)
  kids <- children()
  expect_gte(length(kids), 2)
  expect_identical(ask(server, "/health")$status, 200L)
  tools::pskill(server$pid, tools::SIGKILL)  # no time to stop anything
  # Ended: gone, or a zombie (whose reaping is the business of whoever
  # inherited it).
  alive <- function() {
    Filter(function(k) {
      stat <- tryCatch(readLines(file.path("/proc", k, "stat"), warn = FALSE), error = function(e) "")
      length(stat) == 1 && nzchar(stat) && !grepl("^[0-9]+ \\(.*\\) Z", stat)
    }, kids)
  }
  for (t in 1:600) if (!length(alive())) break else Sys.sleep(0.1)
  expect_length(alive(), 0)
})

test_that("serving beyond loopback needs a token, which may come from the environment", {
  skip_if_no_server()
  dir <- archive_dir()
  close(open_archive(dir, create = TRUE, writable = TRUE))
  withr::local_envvar(FERROLUNE_TOKEN = NA)
  expect_error(serve_archive(dir, host = "0.0.0.0"), "needs a token", class = "ferrolune_serve_error")
  for (bad in list(list(port = -1), list(port = 70000), list(workers = 0), list(max_body = -1), list(host = NA),
                   list(token = 3), list(log = 1), list(threads = 0), list(threads = "2"))) {
    expect_error(do.call(serve_archive, c(list(dir), bad)), class = "ferrolune_argument_error")
  }
  # With the token in the environment the address passes: the next check
  # (of max_body) is the one that fails.
  withr::local_envvar(FERROLUNE_TOKEN = "t")
  expect_error(serve_archive(dir, host = "0.0.0.0", max_body = -1), "`max_body` must be",
               class = "ferrolune_argument_error")
})

test_that("request bodies are read into the R values the handlers take, responses read back exactly", {
  skip_if_not_installed("jsonlite")
  parse <- function(text) .Call(Ferrolune:::FerroluneServeParse, charToRaw(enc2utf8(text)))
  body <- parse(paste0('{"signatures": [{"name": "caf\\u00e9 \\"q\\"", "mw": [1, 2.5, null],',
                       ' "rd": [], "hstrada": [1, true]}], "within": {"dct": 8, "mw": 0.25},',
                       ' "measures": ["dct", null], "k": null, "on": [true, null]}'))[[1]]
  sig <- body$signatures[[1]]
  expect_identical(sig$name, "caf\u00e9 \"q\"")
  expect_identical(Encoding(sig$name), "UTF-8")
  expect_identical(sig$mw, c(1, 2.5, NA))       # an array of numbers: a double vector
  expect_identical(sig$rd, list())               # [] : an empty list
  expect_identical(sig$hstrada, list(1, TRUE))   # mixed: a list, never coerced
  expect_identical(body$within, list(dct = 8, mw = 0.25))
  expect_identical(body$measures, c("dct", NA))
  expect_true("k" %in% names(body) && is.null(body$k))
  expect_identical(body$on, c(TRUE, NA))
  for (bad in list("{", "[1,]", '{"a": 1e999}', '"\\u0000"', strrep("[", 300))) {
    expect_match(parse(bad), "^malformed JSON: ", info = bad)
  }
  expect_identical(.Call(Ferrolune:::FerroluneServeParse, as.raw(c(0x22, 0xff, 0x22))),
                   "the body is not UTF-8")
  expect_identical(.Call(Ferrolune:::FerroluneServeParse, as.raw(c(0x7b, 0, 0x7d))),
                   "the body holds a NUL byte")

  rows <- data.frame(i = c(1L, NA), x = c(paste0("a\"\\\u00e9", intToUtf8(1)), NA), d = c(1 / 3, NA), w = c(2, -0.5),
                     stringsAsFactors = FALSE)
  json <- rawToChar(.Call(Ferrolune:::FerroluneServeRowsJson, 7, "pairs", rows))
  back <- jsonlite::parse_json(json, simplifyVector = TRUE)
  expect_identical(back$generation, 7L)
  expect_identical(back$pairs$x, rows$x)
  expect_identical(back$pairs$d, rows$d)          # 1/3 to the last bit
  expect_identical(back$pairs$i, rows$i)
  expect_identical(back$pairs$w, rows$w)
  expect_identical(rawToChar(.Call(Ferrolune:::FerroluneServeRowsJson, 1, "nearest", rows[0, ])),
                   '{"generation":1,"nearest":[]}')
})
