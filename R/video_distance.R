#' Distance between two video signatures
#'
#' Compares two video signatures descriptor by descriptor and returns how far
#' apart they are.
#'
#' A video signature is a named list (or anything `as.list()` turns into one:
#' a pairlist, an environment) with four elements,
#' found by their exact names; their order does not matter and other elements
#' are ignored:
#' \describe{
#'   \item{`dct`}{a 64-bit hash as hexadecimal text: one string, with an
#'     optional `"0x"` prefix. Reading stops at the first character that is
#'     not a hexadecimal digit; more than 16 digits keep the last 16.}
#'   \item{`mw`}{a byte hash: an integer vector (logical, double, complex and
#'     raw vectors are coerced to integer by R).}
#'   \item{`rd`}{a digest of coefficient bytes, as `mw`.}
#'   \item{`hstrada`}{a byte histogram, as `mw`.}
#' }
#' Each integer element gives one byte, its value modulo 256 (so 256 gives
#' 0, -1 gives 255 and `NA` gives 0).
#'
#' A one-row data frame with the columns `dct`, `mw`, `rd` and `hstrada`,
#' such as a row of `as.data.frame()` of a set or of a data frame read from
#' a file (list columns of bytes, or text of blank-separated bytes), is read
#' as [signature_set()] reads it: `video_distance(df[1, ], df[2, ])`.
#'
#' @param a,b The first and the second video signature.
#'
#' @return A double vector of length 5, without names:
#' \enumerate{
#'   \item `dct`: the number of bits in which the two 64-bit hashes differ,
#'     a whole number from 0 to 64.
#'   \item `mw`: the fraction of differing bits of the two byte hashes, from
#'     0 to 1; -1 when the two have different lengths or are empty, so they
#'     cannot be compared.
#'   \item `rd`: one minus the peak of the normalised cyclic
#'     cross-correlation of `b`'s digest shifted against `a`'s, over the
#'     length of `b`'s digest; from 0 (a perfect match at some shift) to 1.
#'     It is exactly 1 when no shift correlates positively: when either
#'     digest is constant, when `b`'s digest is empty, or when `a`'s digest
#'     is shorter than `b`'s. A perfect match is 0 up to rounding: a digest
#'     against a rotation of itself (as trimming makes) can give a value a
#'     few units of 2^-53 below 0, such as -2.2e-16 (at most about (n + 2) *
#'     2^-53 for digests of n bytes). The value is returned as computed;
#'     the limits of [near_duplicates()] and [video_distances()] count it
#'     as 0.
#'   \item `hstrada`: the sum of the absolute differences of corresponding
#'     bytes, over the positions both histograms have; a whole number from 0.
#'   \item the constant 0.
#' }
#'
#' @section Errors:
#' A malformed signature is an error of class
#' `c(<kind>, "C++Error", "error", "condition")` whose message is one of:
#' `"index out of bounds"` (an element is missing, or the list has no names),
#' `"not compatible with requested type"` (`mw`, `rd` or `hstrada` is not a
#' numeric, logical, complex or raw vector), `"expecting a string"` (`dct`
#' is not a character vector), `"expecting a single value"` (`dct` does not
#' hold exactly one string), or
#' `"could not convert using R function : as.list"` (the signature is not a
#' list and `as.list()` failed on it). Both signatures are fully checked
#' before anything is compared: every `mw`, `hstrada` and `rd` of `a`, then of
#' `b`, then `a`'s `dct`, then `b`'s. Warnings raised while converting reach
#' the caller unchanged.
#'
#' @examples
#' a <- list(dct = "0x0f0f0f0f0f0f0f0f", mw = c(10L, 20L, 30L, 40L, 50L),
#'           rd = c(3L, 1L, 4L, 1L, 5L, 9L, 2L, 6L), hstrada = c(0L, 255L))
#' b <- list(dct = "0x0f0f0f0f0f0f0f0e", mw = c(50L, 40L, 30L, 20L, 10L),
#'           rd = c(6L, 3L, 1L, 4L, 1L, 5L, 9L, 2L), hstrada = c(255L, 0L))
#' video_distance(a, a)
#' video_distance(a, b)
#' @export
video_distance <- function(a, b) {
  # A signature set where a signature is meant is seen here first (the
  # comparison itself would only say "expecting a string").
  if (is.object(a) || is.object(b)) {
    refuse_sets_as_signatures(a, b)
    # A row of a data frame of signatures (list columns of bytes, or text
    # of bytes as in files) is read as signature_set() reads it.
    if (is_signature_row(a)) a <- set_from_data_frame(a, "`a`")[[1]]
    if (is_signature_row(b)) b <- set_from_data_frame(b, "`b`")[[1]]
  }
  .Call(VideoDistance, a, b)
}

is_signature_row <- function(x) {
  is.data.frame(x) && nrow(x) == 1 && all(c("dct", "mw", "rd", "hstrada") %in% names(x)) &&
    any(vapply(x[c("mw", "rd", "hstrada")], function(v) is.list(v) || is.character(v), TRUE))
}

refuse_sets_as_signatures <- function(a, b) {
  for (arg in c("a", "b")) {
    v <- if (arg == "a") a else b
    if (inherits(v, "ferrolune_set")) {
      n <- length(v)
      abort_ferrolune(
        sprintf(paste("`%s` is a signature set of %s member%s, not a signature:",
                      "take one member with `[[` (`s[[1]]`, not `s[1]`), or compare sets with",
                      "video_distances()"), arg, format(n, big.mark = ",", scientific = FALSE),
                if (n == 1) "" else "s"),
        "ferrolune_argument_error", argument = arg)
    }
  }
}

# The conversion of a signature that is not a list, run by the native reader
# (src/r/read_signature.cpp) under R_ToplevelExec: `as.list(x)` evaluated in
# `env`, a child of the global environment holding only `x`, so a user's
# as.list methods apply as they would at top level. Warnings are collected
# (and muffled) into `sink`, an environment, for the reader to re-issue in
# order; an error or an interrupt is recorded there as a status (1, 2).
# Being a closure of the namespace, whose enclosures are the imports and the
# base namespace, nothing defined in the global environment or on the search
# path changes the functions it calls; the reader looks it up in the
# namespace itself.
read_as_list <- function(env, sink) {
  sink$warnings <- character()
  sink$status <- 0L
  value <- withCallingHandlers(
    tryCatch(eval(quote(as.list(x)), env),
             error = function(e) { sink$status <- 1L; NULL },
             interrupt = function(e) { sink$status <- 2L; NULL }),
    warning = function(w) {
      sink$warnings <- c(sink$warnings, as.character(conditionMessage(w)))
      tryInvokeRestart("muffleWarning")
    })
  sink$value <- value
  invisible(NULL)
}
