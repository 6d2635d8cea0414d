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
  ok <- is.double(v) && length(v) == 5 && is.null(attributes(v)) &&
    v[1] %in% 0:64 && (v[2] == -1 || (v[2] >= 0 && v[2] <= 1)) &&
    v[3] >= 0 && v[3] <= 1 && v[4] >= 0 && v[4] == round(v[4]) && identical(v[5], 0)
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
