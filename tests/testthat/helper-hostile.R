# Random R values of every kind, to be passed to video_distance() as either
# argument, and the outcomes a call may have.

# S3 classes whose as.list() method misbehaves in one particular way.
registerS3method("as.list", "hostile_errors", function(x, ...) stop("as.list refused"))
registerS3method("as.list", "hostile_errors_silently", function(x, ...) stop())
registerS3method("as.list", "hostile_warns", function(x, ...) {
  warning("as.list warned: 100% sure")
  unclass(x)
})
registerS3method("as.list", "hostile_warns_then_errors", function(x, ...) {
  warning("first a warning")
  stop("then an error")
})
registerS3method("as.list", "hostile_nonlist", function(x, ...) attr(x, "value"))
registerS3method("as.list", "hostile_huge", function(x, ...) {
  c(stats::setNames(vector("list", 2e5), rep("filler", 2e5)), unclass(x))
})
registerS3method("as.list", "hostile_recursive", function(x, ...) as.list(x))

setClass("HostileS4", representation(mw = "integer", dct = "character"))
setClass("HostileS4List", contains = "list")

# The texts a failing call may end with; under options(warn = 2) also an R
# warning turned into an error.
fixed_failure_texts <- c("index out of bounds", "not compatible with requested type",
                         "expecting a string", "expecting a single value",
                         "could not convert using R function : as.list")

one_of <- function(...) {
  makers <- list(...)
  makers[[sample.int(length(makers), 1)]]()
}

maybe <- function(p = 0.5) runif(1) < p

hostile_text <- function() {
  one_of(function() paste(sample(c(0:9, letters[1:8], LETTERS[1:7], "x", "X", " ", "-"),
                                 sample(0:20, 1), TRUE), collapse = ""),
         function() paste0("0x", paste(sample(c(0:9, letters[1:6]), sample(0:18, 1), TRUE), collapse = "")),
         function() NA_character_,
         function() as.character(sample.int(1e6, 1)),  # an ALTREP deferred string
         function() strrep("f", sample(0:40, 1)))
}

# An atomic vector of any type, sometimes with names, attributes, a class or
# dimensions.
hostile_atomic <- function(n = sample(0:6, 1)) {
  v <- one_of(
    function() sample(c(TRUE, FALSE, NA), n, TRUE),
    function() sample(c(-2147483647L, -257L, -1L, 0L, 1L, 255L, 256L, 300L, NA), n, TRUE),
    function() sample(c(-1e10, -1.5, -0, 0, 0.5, 1, 255.9, 256, 1e10, NA, NaN, Inf, -Inf), n, TRUE),
    function() complex(real = runif(n, -300, 300), imaginary = sample(c(0, 1), n, TRUE)),
    function() vapply(seq_len(n), function(i) hostile_text(), ""),
    function() as.raw(sample(0:255, n, TRUE)),
    function() seq_len(n),                          # ALTREP compact sequence
    function() factor(sample(letters[1:3], n, TRUE)),
    function() matrix(sample.int(300, 2 * n, TRUE), nrow = 2)
  )
  if (maybe(0.3) && length(v)) names(v) <- sample(c("dct", "mw", "rd", "hstrada", "", NA, "x"), length(v), TRUE)
  if (maybe(0.2)) attr(v, "extra") <- hostile_atomic(1)
  if (maybe(0.15)) class(v) <- sample(c("odd", "data.frame", "list", "numeric", "hostile_warns"), 1)
  v
}

# A signature, valid or with one element replaced, dropped, renamed or
# duplicated; as a list or in another form that reads like one.
hostile_signature <- function(depth) {
  s <- list(dct = hostile_text(), mw = sample.int(256, sample(0:8, 1), TRUE) - 1L,
            rd = sample.int(256, sample(0:8, 1), TRUE) - 1L,
            hstrada = sample.int(256, sample(0:8, 1), TRUE) - 1L)
  if (maybe(0.3)) s <- lapply(s, function(el) if (is.integer(el)) as.double(el) else el)
  if (maybe(0.1)) s$mw <- c(s$mw, 1e10)                   # NA with a warning
  if (maybe(0.1)) s$rd <- complex(real = s$rd, imaginary = 1)  # a warning
  k <- sample.int(4, 1)
  if (maybe(0.5)) s <- one_of(
    function() { s[[k]] <- hostile_value(depth + 1); s },
    function() { s$dct <- one_of(function() character(), function() c("ab", "cd"), function() 255,
                                  function() factor("ff"), function() matrix("ab"), function() c(x = "ab"));
                 s },
    function() s[-k],
    function() { names(s)[k] <- toupper(names(s)[k]); s },
    function() c(s[k], s),
    function() { s[k] <- list(NULL); s },
    function() rev(s))
  one_of(function() s,
         function() s,
         function() as.pairlist(s),
         function() list2env(s),
         function() structure(s, class = sample(c("hostile_warns", "hostile_huge", "odd"), 1)),
         function() tryCatch(as.data.frame(s, stringsAsFactors = maybe()), error = function(e) s),
         function() new("HostileS4List", s))
}

# Any R value; lists nest a few levels.
hostile_value <- function(depth = 0) {
  leaf <- depth >= 3
  one_of(
    function() NULL,
    function() hostile_atomic(),
    function() hostile_atomic(),
    function() if (leaf) NULL else hostile_signature(depth),
    function() if (leaf) list() else hostile_signature(depth),
    function() if (leaf) list() else {
      l <- lapply(seq_len(sample(0:4, 1)), function(i) hostile_value(depth + 1))
      if (maybe()) names(l) <- sample(c("dct", "mw", "rd", "hstrada", "x", ""), length(l), TRUE)
      l
    },
    function() if (leaf) NULL else as.pairlist(lapply(seq_len(sample(1:3, 1)), function(i) hostile_value(depth + 1))),
    function() {
      e <- new.env()
      if (maybe()) delayedAssign("mw", stop("promise forced"), assign.env = e)
      if (maybe()) makeActiveBinding("rd", function() stop("active binding"), e)
      if (maybe()) assign("dct", "ff", envir = e)
      e
    },
    function() one_of(function() emptyenv(), function() baseenv(), function() topenv()),
    function() one_of(function() function(x) x, function() sum, function() `[`, function() stop),
    function() one_of(function() quote(x), function() as.name("mw"), function() quote(`hostile evaluated`)),
    function() one_of(function() y ~ x + 1, function() ~ stop("evaluated"),
                      function() quote(stop("evaluated")), function() call("hostile_side_effect"),
                      function() expression(stop("evaluated"), 1)),
    function() one_of(function() new("HostileS4", mw = 1:3, dct = "ff"), function() new("externalptr"),
                      function() compiler::compile(quote(stop("evaluated")))),
    function() data.frame(dct = hostile_text(), mw = sample.int(300, 1), hstrada = 1L, rd = 2L,
                          stringsAsFactors = maybe()),
    function() structure(hostile_atomic(1), class = sample(c("hostile_errors", "hostile_errors_silently",
                                                             "hostile_warns_then_errors", "hostile_recursive"), 1)),
    function() structure(1, class = "hostile_nonlist",
                         value = one_of(function() 1:3, function() NULL, function() sum,
                                        function() quote(x), function() new.env()))
  )
}

# What one call ended in: "ok" with a well-formed result, the fixed text it
# failed with, "warning" for an R warning turned into an error, or a
# description of anything else.
classify_call <- function(a, b, warn) {
  old <- options(warn = warn)
  on.exit(options(old))
  run <- function() tryCatch(list(value = video_distance(a, b)), error = function(e) list(error = e))
  # A handler that muffles warnings would also stop warn = 2 turning them
  # into errors, so it is there only below that level.
  out <- if (warn >= 2) run() else withCallingHandlers(run(), warning = function(w) invokeRestart("muffleWarning"))
  if (!is.null(out$error)) {
    msg <- conditionMessage(out$error)
    if (msg %in% fixed_failure_texts && inherits(out$error, "C++Error")) return(msg)
    if (warn >= 2 && startsWith(msg, "(converted from warning) ")) return("warning")
    return(paste("unexpected error:", msg))
  }
  v <- out$value
  # rd is computed in the plain summation order and may pass 0 or 1 by a few
  # ulps (a digest against a rotation of itself gives -2^-52): test-limits.
  ulps <- 1e-12
  ok <- is.double(v) && length(v) == 5 && is.null(attributes(v)) &&
    v[1] %in% 0:64 && (v[2] == -1 || (v[2] >= 0 && v[2] <= 1)) &&
    v[3] >= -ulps && v[3] <= 1 + ulps && v[4] >= 0 && v[4] == round(v[4]) && identical(v[5], 0)
  if (!isTRUE(ok)) return(paste("malformed result:", paste(format(v), collapse = " ")))
  "ok"
}

# One argument: half of them signatures, valid or nearly so. A value the
# generator itself cannot build (R refusing a combination) is drawn again.
draw_argument <- function() {
  for (attempt in 1:20) {
    v <- tryCatch(suppressWarnings(if (maybe(0.5)) hostile_signature(0) else hostile_value()),
                  error = function(e) e)
    if (!inherits(v, "error")) return(v)
  }
  stop("the generator failed 20 times in a row")
}

# ---------------------------------------------------------------------------
# Every exported function and every S3 method of the package, with random
# values in every argument.

# The package's exported functions and its S3 methods, found at run time:
# a list of entries with the function's name, how to call it (the exported
# function, or the generic for a method) and, for a method, its class.
hostile_targets <- function() {
  made <- function(class) {
    !is.null(hostile_objects[[class]]) && !inherits(try(hostile_objects[[class]](), silent = TRUE), "try-error")
  }
  ns <- asNamespace("Ferrolune")
  out <- list()
  for (f in sort(getNamespaceExports("Ferrolune"))) {
    fun <- get(f, envir = ns)
    if (f %in% hostile_never_return) {
      out[[f]] <- list(name = f, skip = "serves until interrupted: its checks are tested on their own")
    } else if (is.function(fun)) {
      out[[f]] <- list(name = f, fun = fun, call = fun, class = NULL)
    }
  }
  # The table also holds the methods the tests register (as functions, for
  # classes of their own); only the package's are named there.
  s3 <- getNamespaceInfo("Ferrolune", "S3methods")
  for (r in seq_len(nrow(s3))) {
    generic <- s3[r, 1][[1]]
    class <- s3[r, 2][[1]]
    method <- s3[r, 3][[1]]
    if (!is.character(method)) next
    if (is.na(method)) method <- paste(generic, class, sep = ".")
    if (!exists(method, envir = ns, inherits = FALSE)) next
    if (class != "ferrolune_set" && !made(class)) {
      out[[method]] <- list(name = method, skip = sprintf("no maker of class %s in hostile_objects", class))
      next
    }
    out[[method]] <- list(name = method, fun = get(method, envir = ns), call = generic,
                          class = class)
  }
  out
}

# Functions that, given valid arguments, run until interrupted.
hostile_never_return <- c("serve_archive")

hostile_cache <- new.env()
hostile_samples <- function() {
  if (is.null(hostile_cache$samples)) hostile_cache$samples <- ferrolune_samples()
  hostile_cache$samples
}
measure_set <- c("dct", "mw", "rd", "hstrada")

# A few of the bundled signatures: a list, sometimes unnamed.
hostile_sample_list <- function(n = sample(0:5, 1)) {
  s <- hostile_samples()
  l <- s[sample.int(length(s), n)]
  if (maybe(0.2)) l <- unname(l)
  l
}

hostile_small_set <- function() signature_set(hostile_sample_list())

# A set with one part changed, dropped or added: list(set =, broken =),
# where `broken` says that the layout of the parts no longer describes any
# set of members (a byte part that is not raw, lengths of the wrong count,
# names of the wrong length, ...), so that every function given it must
# refuse it. Counts that do not add up are refused by the functions that
# read the members (test-signature-set-damage.R), and only by them.
hostile_damaged_set <- function() {
  s <- unclass(signature_set(hostile_sample_list(sample(1:5, 1))))
  parts <- names(s)
  part <- sample(parts, 1)
  v <- s[[part]]
  new <- one_of(
    function() hostile_value(),
    function() v[-1],
    function() c(v, v[1]),
    function() if (is.numeric(v)) v + sample(c(-1L, 1L, 7L), length(v), TRUE) else rev(v),
    function() if (is.numeric(v)) replace(v, 1, sample(list(-1L, NA_integer_, 2.5, .Machine$integer.max), 1)[[1]]) else v,
    function() if (is.raw(v)) as.integer(v) else as.character(v))
  d <- s
  d[part] <- list(new)
  if (maybe(0.1)) d <- d[setdiff(names(d), sample(parts, 1))]
  if (maybe(0.1)) d$extra <- hostile_atomic()
  list(set = structure(d, class = "ferrolune_set"), broken = !hostile_set_consistent(d, s))
}

# Whether the parts `d` still have the layout of a set, as the parts `s`
# of a set made by signature_set() do: the same parts (an extra one aside,
# and the stored offsets and name index optional), of the same types,
# lengths and offsets of the sizes the members need, names NULL or one per
# member.
hostile_set_consistent <- function(d, s) {
  packed <- c("dct", "mw", "rd", "hstrada", "mw_len", "rd_len", "hstrada_len")
  optional <- c("mw_at", "rd_at", "hstrada_at", "name_index")
  if (!all(c("names", packed) %in% names(d))) return(FALSE)
  for (p in intersect(names(s), names(d))) {
    if (p %in% c("names", "version") || (p %in% optional && is.null(d[[p]]))) next
    if (!identical(typeof(d[[p]]), typeof(s[[p]])) || !identical(attributes(d[[p]]), attributes(s[[p]]))) return(FALSE)
  }
  if (!is.raw(d$dct) || length(d$dct) %% 8 != 0) return(FALSE)
  n <- length(d$dct) %/% 8
  for (p in c("mw", "rd", "hstrada")) {
    if (length(d[[paste0(p, "_len")]]) != n) return(FALSE)
    at <- d[[paste0(p, "_at")]]
    if (!is.null(at) && length(at) != 8 * (n %/% 64 + 1)) return(FALSE)
  }
  if (!is.null(d$name_index) && (is.null(d$names) || length(d$name_index) != max(2, 2^ceiling(log2(2 * n))))) {
    return(FALSE)
  }
  # Further parts (a layout version, say) as in the reference, or absent
  # as in a set saved before they existed.
  for (p in setdiff(intersect(names(s), names(d)), c("names", packed, optional))) {
    if (p == "version") {
      # A layout version is read as a number: 1 and 1L are the same layout.
      v <- d[[p]]
      if (!is.numeric(v) || length(v) != 1 || is.object(v) || !isTRUE(v == s[[p]])) return(FALSE)
    } else if (!identical(d[[p]], s[[p]])) {
      return(FALSE)
    }
  }
  is.null(d$names) || (is.character(d$names) && length(d$names) == n && !is.object(d$names))
}

# A signature set or anything that reads as one.
# An archive of a few samples in a directory of its own under tempdir():
# open for writing, read-only, with removed members, or closed. Most are
# read-only views of a few made once (each commit flushes to disk).
hostile_archive <- function(closed = FALSE) {
  if (!closed && maybe(0.7)) {
    if (is.null(hostile_cache$archives)) {
      hostile_cache$archives <- vapply(1:3, function(k) hostile_archive(closed = TRUE)$path, "")
    }
    return(open_archive(sample(hostile_cache$archives, 1)))
  }
  dir <- tempfile("archive", file.path(tempdir(), "hostile"))
  dir.create(dirname(dir), showWarnings = FALSE)
  a <- open_archive(dir, create = TRUE, writable = TRUE)
  archive_add(a, hostile_sample_list(sample(1:5, 1)))
  if (maybe(0.3)) archive_add(a, hostile_sample_list(sample(1:3, 1)), existing = "add")
  if (maybe(0.3)) archive_remove(a, 1)
  if (closed) {
    close(a)
    return(a)
  }
  one_of(function() a, function() { close(a); a })
}

# An archive open for writing with a few members, none removed: the one
# kind archive_remove() and archive_add() can change.
hostile_writable_archive <- function() {
  dir <- tempfile("archive", file.path(tempdir(), "hostile"))
  dir.create(dirname(dir), showWarnings = FALSE)
  a <- open_archive(dir, create = TRUE, writable = TRUE)
  archive_add(a, hostile_sample_list(sample(2:5, 1)))
  a
}

hostile_set_like <- function() {
  one_of(function() hostile_small_set(),
         function() hostile_small_set(),
         function() hostile_sample_list(),
         function() hostile_samples()[[sample.int(18, 1)]],
         function() hostile_damaged_set()$set)
}

# Paths only ever under tempdir(): a file of samples, a path that does not
# exist, a directory, garbage after the temporary directory.
hostile_temp_path <- function() {
  dir <- file.path(tempdir(), "hostile")
  dir.create(dir, showWarnings = FALSE)
  one_of(
    function() {
      f <- tempfile("samples", dir, fileext = ".tsv")
      file.copy(system.file("extdata", "samples.tsv", package = "Ferrolune"), f)
      f
    },
    function() {
      f <- tempfile("damaged", dir)
      lines <- readLines(system.file("extdata", "samples.tsv", package = "Ferrolune"))
      lines <- one_of(function() lines[seq_len(sample(0:3, 1))],
                      function() substr(lines, 1, sample(0:40, 1)),
                      function() c(lines, hostile_text()),
                      function() gsub("\t", ",", lines))
      writeLines(lines, f)
      f
    },
    function() {
      f <- tempfile("bytes", dir)
      writeBin(as.raw(sample(0:255, sample(0:200, 1), TRUE)), f)
      f
    },
    function() tempfile("new", dir, fileext = sample(c(".tsv", ".csv", ".sqlite", ""), 1)),
    function() {
      # An SQLite file holding the samples as the table "signatures".
      f <- file.path(dir, "samples.sqlite")
      if (!file.exists(f) && exists("write_signatures_db", envir = asNamespace("Ferrolune")) &&
          requireNamespace("RSQLite", quietly = TRUE)) {
        write_signatures_db(hostile_samples(), f, "signatures")
      }
      f
    },
    function() file.path(dir, paste0("no/such/dir/", basename(tempfile()))),
    function() if (maybe(0.5)) hostile_archive()$path else hostile_archive(closed = TRUE)$path,
    function() dir,
    function() file.path(dir, hostile_text()),
    function() c(tempfile("a", dir), tempfile("b", dir)))
}

# Values that are neither text nor numbers, so that they can never name a
# file or a connection.
hostile_nonpath <- function() {
  one_of(function() NULL, function() list(), function() NA, function() TRUE,
         function() as.raw(1:3), function() sum, function() new.env(), function() list(tempdir()))
}

# Argument names whose values are file paths or connections: they get only
# paths under tempdir(), connections to databases there, or values that
# cannot name a file.
hostile_path_args <- "^(file|files|path|paths|dir|directory|filename|dest|destfile|out|output|db|dbname|con|conn|connection)$"

# A DBI connection to an SQLite file under tempdir() (kept, and closed by
# hostile_close_connections()), when DBI and RSQLite are installed.
hostile_connection <- function() {
  if (!requireNamespace("DBI", quietly = TRUE) || !requireNamespace("RSQLite", quietly = TRUE)) {
    return(hostile_nonpath())
  }
  if (is.null(hostile_cache$db)) {
    f <- file.path(tempdir(), "hostile", "hostile.sqlite")
    dir.create(dirname(f), showWarnings = FALSE)
    hostile_cache$db <- DBI::dbConnect(RSQLite::SQLite(), f)
    # Readers of the connection find the samples in the table "signatures"
    # at first (writers may replace it).
    if (exists("write_signatures_db", envir = asNamespace("Ferrolune"))) {
      write_signatures_db(hostile_samples(), hostile_cache$db, "signatures", overwrite = TRUE)
    }
  }
  hostile_cache$db
}
hostile_close_connections <- function() {
  if (!is.null(hostile_cache$db)) {
    try(DBI::dbDisconnect(hostile_cache$db), silent = TRUE)
    hostile_cache$db <- NULL
  }
}

# Argument names whose values start work elsewhere (clusters, plans,
# workers): they get only values that are not one.
hostile_worker_args <- "^(cl|cluster|plan|workers|strategy)$"

# Valid-looking values by argument name (for any function), to reach the
# code past the first checks.
hostile_hints <- list(
  # duplicate_groups() also takes the pairs a search found.
  x = function() if (maybe(0.15)) hostile_archive() else if (maybe(0.1)) hostile_objects$ferrolune_pairs() else hostile_set_like(),
  y = function() if (maybe(0.15)) hostile_archive() else hostile_set_like(),
  # video_distance()'s two signatures: often one signature each, so that
  # both are sometimes readable at once; the archive functions' archive.
  a = function() one_of(hostile_set_like, function() hostile_samples()[[sample.int(18, 1)]], hostile_archive,
                        hostile_writable_archive),
  which = function() one_of(function() sample(1:6, sample(0:3, 1)), function() sample(names(hostile_samples()), 2),
                            function() 0L, function() 1e9, function() 1L),
  create = function() sample(c(TRUE, FALSE), 1),
  writable = function() sample(c(TRUE, FALSE), 1),
  wait = function() sample(c(0, 0.01), 1),
  generation = function() if (maybe(0.7)) NULL else sample(c(1, 2), 1),
  existing = function() sample(c("refuse", "add"), 1),
  # open_shards(): its shards run here, or through a runner that runs each job as given.
  hosts = function() NULL,
  run = function() if (maybe(0.7)) NULL else function(jobs) lapply(jobs, function(j) do.call(j$fun, j$args)),
  b = function() one_of(hostile_set_like, function() hostile_samples()[[sample.int(18, 1)]]),
  signatures = hostile_set_like, query = hostile_set_like,
  value = function() one_of(hostile_set_like, function() hostile_samples()[[sample.int(18, 1)]]),
  object = hostile_set_like,
  measures = function() sample(measure_set, sample(1:4, 1)),
  by = function() sample(measure_set, 1),
  threads = function() sample(c(1L, 2L, 3L), 1),
  format = function() sample(c("matrix", "long"), 1),
  within = function() {
    m <- sample(measure_set, sample(1:4, 1))
    setNames(as.list(c(dct = 20, mw = 0.3, rd = 0.3, hstrada = 5000)[m]), m)
  },
  k = function() sample(0:6, 1),
  method = function() sample(c("auto", "index", "scan"), 1),
  max_pairs = function() sample(c(0, 1, 5, 100, 1e6), 1),
  sep = function() sample(c("\t", ",", ";"), 1),
  i = function() one_of(function() sample(1:4, sample(0:3, 1)), function() -1L, function() 2L,
                        function() sample(names(hostile_samples()), 2), function() c(TRUE, FALSE)),
  j = function() sample(1:3, 1),
  name = function() sample(c("signatures", "videos", "x"), 1),
  table = function() sample(c("signatures", "signatures", basename(tempfile("t")), "x"), 1),
  h = function() sample(c(0, 5, 20, 64), 1),
  # The plots' own arguments.
  singletons = function() sample(c(TRUE, FALSE), 1),
  most = function() sample(c(1L, 3L, 12L, 1e4), 1),
  pairs = function() NULL,
  overwrite = function() sample(c(TRUE, FALSE), 1),
  append = function() sample(c(TRUE, FALSE), 1),
  cex = function() sample(c(0.5, 1), 1),
  breaks = function() sample(c(10L, 30L), 1),
  main = function() sample(c("a title", "groups"), 1)
)

# The value of one argument: left out, valid-looking, or hostile.
hostile_argument <- function(arg, fun_name) {
  if (grepl(hostile_path_args, arg)) {
    if (grepl("^con", arg) && maybe(0.4)) return(hostile_connection())
    return(if (maybe(0.7)) hostile_temp_path() else hostile_nonpath())
  }
  if (grepl(hostile_worker_args, arg)) return(hostile_value())
  hint <- hostile_hints[[arg]]
  if (!is.null(hint) && maybe(0.6)) return(hint())
  if (maybe(0.5)) hostile_signature(0) else hostile_value()
}

# One call's arguments: every formal gets a value or, when it has a
# default, is sometimes left out (R's own error for a required argument left
# out is not the package's). A method's first argument is an object of its
# class: for a set, a valid or damaged one; for the package's other classes
# (results), one made by the package (see hostile_objects). `broken` says
# whether a set among the arguments is broken.
hostile_call_args <- function(target) {
  # A value the generator itself cannot build (R refusing a combination) is
  # drawn again.
  for (attempt in 1:20) {
    v <- tryCatch(suppressWarnings(hostile_call_args_(target)), error = function(e) e)
    if (!inherits(v, "error")) return(v)
  }
  stop("the generator failed 20 times in a row")
}
hostile_call_args_ <- function(target) {
  fmls <- formals(target$fun)
  args <- list()
  for (k in seq_along(fmls)) {
    arg <- names(fmls)[[k]]
    if (k == 1 && !is.null(target$class)) {
      if (target$class == "ferrolune_set") {
        args[[1]] <- if (maybe(0.3)) hostile_damaged_set()$set else hostile_small_set()
      } else {
        args[[1]] <- hostile_objects[[target$class]]()
      }
      next
    }
    if (arg == "...") {
      # Only c() takes data through its dots; elsewhere they are passed on
      # to R's own functions (graphics), whose own errors are not ours.
      if (identical(target$call, "c")) {
        for (e in seq_len(sample(0:3, 1))) args[[length(args) + 1]] <- hostile_argument("x", target$name)
      }
      next
    }
    has_default <- !identical(fmls[[k]], quote(expr = ))
    if (has_default && maybe(0.35)) next
    # `$` and `$<-` get their name as R gives it, one string.
    if (k == 2 && identical(target$call, "$") || k == 2 && identical(target$call, "$<-")) {
      args[[arg]] <- if (maybe()) sample(c(names(hostile_samples()), measure_set), 1) else hostile_text()
      next
    }
    args[arg] <- list(hostile_argument(arg, target$name))
  }
  reference <- unclass(signature_set(hostile_samples()[1]))
  broken <- any(vapply(args, function(a) {
    inherits(a, "ferrolune_set") && !suppressWarnings(hostile_set_consistent(unclass(a), reference))
  }, TRUE))
  list(args = args, broken = broken)
}

# Objects of the package's result classes, made by the package, for the
# methods of those classes (a method whose class is not here is not called,
# and the test says so).
hostile_objects <- list(
  summary.ferrolune_set = function() summary(hostile_small_set()),
  ferrolune_archive = function() hostile_archive(),
  ferrolune_shards = function() open_shards(paths = vapply(1:2, function(k) hostile_archive(closed = TRUE)$path, "")),
  summary.ferrolune_archive = function() summary(hostile_archive()),
  ferrolune_pairs = function() {
    s <- hostile_small_set()
    one_of(function() video_distances(s, s, format = "long", within = if (maybe()) c(dct = 30)),
           function() near_duplicates(s, within = c(dct = sample(c(0, 10, 64), 1))))
  },
  ferrolune_groups = function() duplicate_groups(hostile_small_set(), within = c(dct = sample(c(0, 10, 30), 1)))
)

# Checks of a returned value, by function: a value of the wrong kind is a
# fault unless a warning came with it. Functions not listed here may return
# anything.
is_set <- function(v) inherits(v, "ferrolune_set")
is_signature <- function(v) is.list(v) && all(measure_set %in% names(v))
hostile_result_checks <- list(
  video_distance = function(v) is.double(v) && length(v) == 5,
  video_distances = function(v) is.data.frame(v) || (is.list(v) && all(vapply(v, is.matrix, TRUE))),
  cluster_video_distances = function(v) is.data.frame(v) || (is.list(v) && all(vapply(v, is.matrix, TRUE))),
  video_dist = function(v) is.list(v) && all(vapply(v, inherits, TRUE, "dist")),
  signature_set = is_set,
  read_signatures = function(v) is.list(v),
  ferrolune_samples = function(v) is.list(v) && length(v) == 18,
  near_duplicates = is.data.frame,
  nearest_videos = is.data.frame,
  duplicate_groups = function(v) is.integer(v),
  length.ferrolune_set = function(v) is.numeric(v) && length(v) == 1 && !is.na(v) && v >= 0,
  names.ferrolune_set = function(v) is.null(v) || is.character(v),
  `names<-.ferrolune_set` = is_set,
  `[.ferrolune_set` = is_set,
  `[[.ferrolune_set` = function(v) is.null(v) || is_signature(v),  # NULL for a name not there, as for a list
  c.ferrolune_set = is_set,
  as.list.ferrolune_set = function(v) is.list(v) && all(vapply(v, is_signature, TRUE)),
  format.ferrolune_set = is.character,
  as.data.frame.ferrolune_set = is.data.frame,
  summary.ferrolune_set = function(v) TRUE,
  open_archive = function(v) inherits(v, "ferrolune_archive"),
  archive_open = function(v) inherits(v, "ferrolune_archive"),
  archive_add = is.integer,
  `[.ferrolune_archive` = is_set,
  `[[.ferrolune_archive` = function(v) is.null(v) || is_signature(v),
  as.data.frame.ferrolune_archive = is.data.frame,
  length.ferrolune_archive = function(v) is.integer(v) && length(v) == 1 && v >= 0
)

# Functions that may hand a broken set on unread (it is refused where it
# is used).
hostile_set_passers <- c("signature_set")

# A refusal is a "ferrolune_error" (video_distance()'s own conditions: a
# "C++Error", the classes they have always had).
is_classed_error <- function(e, name = "") {
  inherits(e, "ferrolune_error") || (name == "video_distance" && inherits(e, "C++Error"))
}

# Runs one call and says what it ended in: "value", "value+warning",
# "classed error", "warning" (a warning turned into an error by warn = 2),
# or a description of the fault. Printed output is discarded; plots go to
# the null device opened by the test.
hostile_run <- function(target, args, warn, broken = FALSE) {
  old <- options(warn = warn)
  on.exit(options(old))
  warned <- FALSE
  run <- function() {
    tryCatch(list(value = hostile_invoke(target, args)), error = function(e) list(error = e))
  }
  out <- NULL
  utils::capture.output(
    out <- if (warn >= 2) run() else {
      withCallingHandlers(run(), warning = function(w) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
      }, message = function(m) invokeRestart("muffleMessage"))
    })
  if (!is.null(out$error)) {
    e <- out$error
    if (is_classed_error(e, target$name)) return("classed error")
    msg <- conditionMessage(e)
    if (warn >= 2 && startsWith(msg, "(converted from warning) ")) return("warning")
    return(sprintf("unclassed error <%s>: %s", paste(class(e), collapse = "/"), msg))
  }
  if (broken && !target$name %in% hostile_set_passers) {
    return("a value from a broken set")
  }
  check <- hostile_result_checks[[target$name]]
  if (!is.null(check) && !isTRUE(check(out$value)) && !warned) {
    return(paste("wrong kind of value without a warning:",
                 paste(deparse(out$value, nlines = 2), collapse = " ")))
  }
  if (warned) "value+warning" else "value"
}

# Calls the function (through its generic for a method) with the values
# themselves as arguments, never evaluated; the name of `$` and `$<-` as
# they are written, a literal string.
hostile_invoke <- function(target, args) {
  if (is.character(target$call) && target$call %in% c("$", "$<-") && length(args) >= 2 && is.character(args[[2]])) {
    env <- new.env()
    env$x <- args[[1]]
    call <- list(as.name(target$call), quote(x), args[[2]])
    if (length(args) >= 3) {
      env$value <- args[[3]]
      call <- c(call, list(quote(value)))
    }
    return(eval(as.call(call), env))
  }
  do.call(target$call, args, quote = TRUE)
}

hostile_show_args <- function(args) {
  paste(vapply(seq_along(args), function(k) {
    nm <- names(args)[k]
    sprintf("%s%s", if (is.null(nm) || !nzchar(nm)) "" else paste0(nm, " = "),
            paste(deparse(args[[k]], nlines = 3, width.cutoff = 100), collapse = " "))
  }, ""), collapse = ",\n    ")
}
