#' Prepared signature sets
#'
#' `signature_set()` reads a list of video signatures once into packed,
#' typed storage, so that comparing them many times costs no further
#' reading: the 64-bit `dct` values as read from their text, and the bytes of
#' `mw`, `rd` and `hstrada` back to back with one length per signature.
#'
#' A set is a plain R list of vectors (no external pointer), so it survives
#' [saveRDS()]/[readRDS()] and travels to the workers of a cluster. It keeps
#' the names of the list it was made from. `length()`, `names()`,
#' `names<-`, `[` (by position, name or logical), `c()` (of a set with
#' further sets, lists of signatures or single signatures), `as.list()` (back to a list of signatures) and
#' `[[` (one signature) work as for a list; `print()` shows a one-line
#' summary and `format()` one line per signature.
#'
#' @param signatures A list of video signatures, each in any form that
#'   [video_distance()] accepts, a set (returned unchanged), or a data frame
#'   with one signature per row (see "Data frames").
#'
#' @return A `ferrolune_set`.
#'
#' @section Errors:
#' A member that [video_distance()] could not read stops the preparation with
#' the same message, prefixed by the member's position and name, as in
#' `member 3 ("clip"): index out of bounds`. The condition has the classes
#' `ferrolune_member_error` followed by those of the [video_distance()]
#' error (such as `"Rcpp::index_out_of_bounds"`, `"C++Error"`, `"error"`),
#' and the fields `reason` (the fixed message alone), `member` (the
#' position) and `name` (the member's name, `NA` when it has none). Each
#' member is read exactly as one argument of [video_distance()]: its list
#' (through `as.list()` when needed), then `mw`, `hstrada`, `rd` and `dct`.
#'
#' @section Data frames:
#' A data frame gives one signature per row: a character column `dct`, and
#' columns `mw`, `rd` and `hstrada` that are either list columns of integer
#' (or raw, logical, double) vectors, read with the rules above, or
#' character columns of blank-separated bytes (`"248 117 80"`, the form of
#' [read_signatures()] files: each token a whole number whose low 8 bits
#' are the byte). Names come from a character column `name`, or else from
#' row names that are not the automatic ones. The text is parsed in one pass
#' straight into the set, without a list per signature. A missing column or
#' a column of another type is an error of class `ferrolune_column_error`; a
#' token that is not a byte, or an `NA` text, an error of class
#' `ferrolune_parse_error` naming every such member, column and token (see
#' [read_signatures()]). [as.data.frame.ferrolune_set()] is the inverse.
#'
#' @seealso [video_distances()] and [video_dist()] to compare sets.
#' @examples
#' s <- signature_set(ferrolune_samples())
#' s
#' s[c("beach", "beach_reencoded")]
#' identical(video_distance(s[["beach"]], s[["city"]]),
#'           video_distance(ferrolune_samples()$beach, ferrolune_samples()$city))
#' f <- tempfile(fileext = ".rds")
#' saveRDS(s, f)
#' identical(readRDS(f), s)
#' @export
signature_set <- function(signatures) {
  if (inherits(signatures, "ferrolune_set")) return(signatures)
  if (is.data.frame(signatures)) return(set_from_data_frame(signatures))
  if (is.pairlist(signatures) && !is.null(signatures)) signatures <- as.list(signatures)
  if (is.null(signatures)) signatures <- list()
  if (!is.list(signatures)) {
    abort_argument("signatures", "a list of video signatures or a data frame", signatures)
  }
  parts <- .Call(FerroluneSetPrepare, signatures)
  if (!is.null(parts[["member"]])) stop(member_error(parts, names(signatures)))
  new_set(parts, names(signatures))
}

new_set <- function(parts, names) {
  structure(c(list(names = names), parts), class = "ferrolune_set")
}

member_error <- function(failure, names) {
  i <- failure[["member"]]
  name <- if (is.null(names)) NA_character_ else names[[i]]
  where <- if (is.na(name) || !nzchar(name)) {
    sprintf("member %.0f", i)
  } else {
    sprintf("member %.0f (%s)", i, encodeString(name, quote = "\""))
  }
  structure(
    class = c("ferrolune_member_error", failure[["class"]], "C++Error", "error", "condition"),
    list(message = paste0(where, ": ", failure[["message"]]), call = NULL,
         reason = failure[["message"]], member = as.integer(i), name = name))
}

# A set from whatever the comparison functions are given: a set, a list of
# signatures, or one signature (a list with a "dct" element that is not
# itself a list: in a list of signatures every element is a signature).
as_set <- function(x) {
  if (inherits(x, "ferrolune_set")) return(x)
  if (is.data.frame(x)) return(set_from_data_frame(x))  # one signature per row
  if (is_one_signature(x)) x <- list(x)
  signature_set(x)
}

is_one_signature <- function(x) {
  is.list(x) && "dct" %in% names(x) && !is.list(x[["dct"]])
}

#' @export
length.ferrolune_set <- function(x) length(.subset2(x, "dct")) %/% 8L

#' @export
names.ferrolune_set <- function(x) .subset2(x, "names")

#' @export
`names<-.ferrolune_set` <- function(x, value) {
  if (!is.null(value)) {
    value <- as.character(value)
    if (length(value) != length(x)) stop("'names' must have one name per signature", call. = FALSE)
  }
  x <- unclass(x)
  x["names"] <- list(value)
  structure(x, class = "ferrolune_set")
}

#' @export
`[.ferrolune_set` <- function(x, i) {
  if (missing(i)) return(x)
  pos <- seq_len(length(x))
  names(pos) <- names(x)
  pos <- pos[i]
  if (anyNA(pos)) stop("subscript out of bounds", call. = FALSE)
  parts <- .Call(FerroluneSetSubset, unclass(x), as.double(pos))
  new_set(parts, if (is.null(names(x))) NULL else unname(names(x)[pos]))
}

#' @export
`[[.ferrolune_set` <- function(x, i) {
  if (length(i) != 1) stop("subscript must select one signature", call. = FALSE)
  as.list(x[i])[[1]]
}

#' @export
c.ferrolune_set <- function(...) {
  args <- list(...)
  tags <- if (is.null(names(args))) rep("", length(args)) else names(args)
  # A single signature given as `name = signature` keeps that name.
  sets <- Map(function(a, tag) {
    if (is_one_signature(a) && nzchar(tag)) a <- structure(list(a), names = tag)
    as_set(a)
  }, args, tags)
  nms <- lapply(sets, names)
  names <- if (all(vapply(nms, is.null, TRUE))) {
    NULL
  } else {
    unlist(Map(function(s, n) if (is.null(n)) rep("", length(s)) else n, sets, nms),
           use.names = FALSE)
  }
  part <- function(p) unlist(lapply(sets, .subset2, p), use.names = FALSE)
  parts <- list(dct = part("dct"), mw = part("mw"), mw_len = part("mw_len"), rd = part("rd"),
                rd_len = part("rd_len"), hstrada = part("hstrada"),
                hstrada_len = part("hstrada_len"))
  if (is.null(parts$dct)) parts[c("dct", "mw", "rd", "hstrada")] <- list(raw())
  if (is.null(parts$mw_len)) parts[c("mw_len", "rd_len", "hstrada_len")] <- list(integer())
  new_set(parts, names)
}

#' @export
as.list.ferrolune_set <- function(x, ...) {
  n <- length(x)
  dct <- matrix(as.character(.subset2(x, "dct")), nrow = 8L)
  hex <- if (n) paste0("0x", apply(dct[8:1, , drop = FALSE], 2L, paste, collapse = "")) else character()
  bytes <- function(p) {
    len <- .subset2(x, paste0(p, "_len"))
    split(as.integer(.subset2(x, p)), factor(rep.int(seq_len(n), len), levels = seq_len(n)))
  }
  mw <- bytes("mw")
  rd <- bytes("rd")
  hstrada <- bytes("hstrada")
  out <- lapply(seq_len(n), function(i) {
    list(dct = hex[[i]], mw = mw[[i]], rd = rd[[i]], hstrada = hstrada[[i]])
  })
  names(out) <- names(x)
  out
}

packed_bytes <- function(x) {
  sum(lengths(unclass(x)[c("dct", "mw", "rd", "hstrada")]))
}

#' @export
format.ferrolune_set <- function(x, ...) {
  n <- length(x)
  if (!n) return(character())
  hex <- vapply(as.list(x), `[[`, "", "dct")
  out <- sprintf("dct %s, mw %d, rd %d, hstrada %d bytes", hex, .subset2(x, "mw_len"),
                 .subset2(x, "rd_len"), .subset2(x, "hstrada_len"))
  names(out) <- names(x)
  out
}

#' @export
print.ferrolune_set <- function(x, ...) {
  n <- length(x)
  cat(sprintf("<ferrolune_set: %s signature%s, %s packed%s>\n", format(n, big.mark = ","),
              if (n == 1) "" else "s", format(structure(packed_bytes(x), class = "object_size"),
                                                 units = "auto", standard = "SI"),
              if (is.null(names(x))) "" else ", named"))
  invisible(x)
}
