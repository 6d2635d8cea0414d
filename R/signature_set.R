#' Prepared signature sets
#'
#' `signature_set()` reads a list of video signatures once into packed,
#' typed storage, so that comparing them many times costs no further
#' reading: the 64-bit `dct` values as read from their text, and the bytes of
#' `mw`, `rd` and `hstrada` back to back with one length per signature.
#'
#' A set is a plain R list of vectors (no external pointer), so it survives
#' [saveRDS()]/[readRDS()] and travels to the workers of a cluster. It keeps
#' the names of the list it was made from, and records the version of its
#' layout: a set saved by a later version of Ferrolune is refused with an
#' error saying so, never misread. Every method checks what it reads of the
#' set before reading it, and refuses a damaged one with the error
#' `"the signature set is damaged: ..."`: the layout of its parts always,
#' and the bytes of the members it reads (`length()`, `names()` and
#' `print()` read none, `[[` and `$` one, so they cost the same whatever
#' the size of the set; `[` reads those it selects).
#'
#' A set behaves as a list of signatures:
#' * `length()`, `names()` and `names<-`;
#' * `[` (by position, name or logical) gives a set; `[[` and `$` give one
#'   signature as a list (`dct` as `"0x"` and 16 hex digits, the others as
#'   integer vectors), and `NULL` for a name no member has; a position that
#'   is negative, zero, `NA` or beyond the set is an error;
#' * `[<-`, `[[<-` and `$<-` replace or add members (a member given as a
#'   signature in any form [video_distance()] reads, is read as
#'   [signature_set()] reads it, and a member that cannot be read is reported
#'   at the position it was meant for); assigning `NULL` removes members;
#' * `c()` combines a set with further sets, lists of signatures or single
#'   signatures, and `as.list()` gives the list of signatures back;
#' * `print()` shows a one-line summary, `format()` one line per signature,
#'   and `summary()` the number of signatures, whether they are named, the
#'   byte counts of each descriptor (smallest, median, largest) and the
#'   packed size.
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
#' `member 3 ("clip"): index out of bounds`, followed, for a member that
#' lacks descriptors, by those it lacks (`: it has no `mw`, `rd`, ...`).
#' The condition has the classes
#' `ferrolune_member_error` and `ferrolune_error` followed by those of the
#' [video_distance()] error (such as `"Rcpp::index_out_of_bounds"`,
#' `"C++Error"`, `"error"`),
#' and the fields `reason` (the fixed message alone), `member` (the
#' position) and `name` (the member's name, `NA` when it has none). Each
#' member is read exactly as one argument of [video_distance()]: its list
#' (through `as.list()` when needed), then `mw`, `hstrada`, `rd` and `dct`.
#'
#' Errors of the set methods (subscripts, names, replacements) have the class
#' `ferrolune_error` after a specific one, such as
#' `ferrolune_subscript_error`; a damaged set is refused with
#' `ferrolune_damaged_set_error`, one saved by a later version with
#' `ferrolune_layout_error` (both then `ferrolune_error` and
#' `"std::invalid_argument"`), and a result R cannot find the memory for
#' with `ferrolune_memory_error`.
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
#' summary(s)
#' s[["city"]] <- ferrolune_samples()$forest
#' s$beach_trimmed <- NULL
#' length(s)
#' @export
signature_set <- function(signatures) {
  if (inherits(signatures, "ferrolune_set")) return(signatures)
  if (is.data.frame(signatures)) return(set_from_data_frame(signatures))
  if (is.pairlist(signatures) && !is.null(signatures)) signatures <- as.list(signatures)
  if (is.null(signatures)) signatures <- list()
  if (!is.list(signatures)) {
    abort_argument("signatures", "a list of video signatures or a data frame", signatures)
  }
  withCallingHandlers(.Call(FerroluneSetPrepare, signatures), ferrolune_member_error = function(e) {
    missing <- missing_descriptors(e, signatures)
    if (length(missing)) {
      e$message <- sprintf("%s: it has no %s (a signature has dct, mw, rd and hstrada)",
                           conditionMessage(e), paste0("`", missing, "`", collapse = ", "))
      stop(e)
    }
  })
}

# The descriptors a member that failed with "index out of bounds" lacks
# (none when it is not a plain named list, or lacks none).
missing_descriptors <- function(e, signatures) {
  k <- e$member
  if (!identical(e$reason, "index out of bounds") || !isTRUE(k >= 1 && k <= length(signatures))) {
    return(character())
  }
  m <- signatures[[k]]
  if (!is.list(m) || is.object(m)) return(character())
  setdiff(c("dct", "mw", "rd", "hstrada"), names(m))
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

# What the native side reports of a set (checking it first): its length,
# packed size and names, and with `detail` the dct texts and byte counts.
set_info <- function(x, detail = FALSE) .Call(FerroluneSetInfo, x, detail)

# The names and numbers the native side defines (the descriptor table of
# core/descriptors.h and the layout of a set), for the R side's checks: the
# R copies (measure_names, and the defaults and messages that list the
# measures) are held equal to them by the tests.
native_constants <- function() .Call(FerroluneConstants)

#' @export
length.ferrolune_set <- function(x) {
  n <- set_info(x)$length
  if (n <= .Machine$integer.max) as.integer(n) else n
}

#' @export
names.ferrolune_set <- function(x) set_info(x)$names

#' @export
`names<-.ferrolune_set` <- function(x, value) {
  value <- replacement_value(value)
  if (!is.null(value)) {
    value <- tryCatch(as.character(value), error = function(e) {
      abort_argument("names", "NULL or a character vector", value, class = "ferrolune_names_error")
    })
    if (length(value) != length(x)) {
      abort_ferrolune(sprintf("`names` must have one name per signature (%s), not %s",
                              format(length(x)), format(length(value))),
                      "ferrolune_names_error", argument = "names")
    }
  }
  .Call(FerroluneSetRename, x, value)
}

# The value of a replacement, forced here. R hands a replacement method a
# language object as a promise of itself, so `names(x) <- quote(f())` calls
# f(); its failure is the replacement's, classed.
replacement_value <- function(value) {
  tryCatch(value, error = function(e) {
    abort_ferrolune(sprintf("the replacement value could not be evaluated: %s", conditionMessage(e)),
                    "ferrolune_argument_error", argument = "value")
  })
}

# The positions (1-based) that subscript `i` selects, as `[` on a list
# would; names and positions beyond the set are refused. Whole positive
# positions and names (the common subscripts) are looked up without making
# a vector as long as the set.
select_positions <- function(x, i) {
  if (is.character(i) && !is.object(i) && !anyNA(i)) {
    pos <- .Call(FerroluneSetMatch, x, i)
    if (!anyNA(pos)) return(pos)
  } else if (is.numeric(i) && !is.object(i) && !anyNA(i) && all(i >= 1) && all(i == trunc(i)) &&
             all(i <= length(x))) {
    return(as.double(i))
  }
  info <- set_info(x)
  pos <- seq_len(info$length)
  names(pos) <- info$names
  pos <- tryCatch(pos[i], error = function(e) {
    abort_ferrolune(sprintf("invalid subscript %s: %s", show_value(i), conditionMessage(e)),
                    "ferrolune_subscript_error", subscript = i)
  })
  if (anyNA(pos)) {
    abort_ferrolune(sprintf("subscript out of bounds: %s selects no signature of the %s in the set",
                            show_value(i), format(info$length)),
                    "ferrolune_subscript_error", subscript = i)
  }
  unname(pos)
}

# The position subscript `i` of `[[` selects: one whole number from 1 to the
# length, or one name (NA when no member has it, as `[[` on a list gives
# NULL).
select_one <- function(x, i) {
  n <- length(x)
  bad <- function(what) {
    how <- sprintf("`[[` selects one signature by a position from 1 to %s or by a name", format(n))
    abort_ferrolune(sprintf("%s %s (%s)", what, show_value(i), how), "ferrolune_subscript_error",
                    subscript = i)
  }
  # A subscript of a class of its own (but a factor) is refused before R
  # reads it through its methods.
  if (is.object(i) && !is.factor(i)) bad("invalid subscript type")
  if (length(i) != 1) bad("a subscript of length 1 is needed, not")
  if (is.character(i) || is.factor(i)) {
    i <- as.character(i)
    if (is.na(i)) return(NA_integer_)
    return(.Call(FerroluneSetMatch, x, i))
  }
  if (!is.numeric(i) && !is.logical(i)) bad("invalid subscript type")
  if (is.na(i)) bad("invalid subscript")
  if (i < 0) bad("invalid negative subscript")
  if (i == 0) bad("invalid subscript")
  if (i != trunc(i)) bad("invalid subscript, not a whole number:")
  if (i > n) bad("subscript out of bounds:")
  as.integer(i)
}

#' @export
`[.ferrolune_set` <- function(x, i) {
  if (missing(i)) return(x)
  .Call(FerroluneSetSubset, x, as.double(select_positions(x, i)))
}

#' @export
`[[.ferrolune_set` <- function(x, i) {
  p <- select_one(x, i)
  if (is.na(p)) return(NULL)
  .Call(FerroluneSetDecode, x, as.double(p))[[1]]
}

#' @export
`$.ferrolune_set` <- function(x, name) x[[name]]

#' @export
c.ferrolune_set <- function(...) {
  args <- list(...)
  tags <- if (is.null(names(args))) rep("", length(args)) else names(args)
  # A single signature given as `name = signature` keeps that name.
  sets <- Map(function(a, tag) {
    if (is_one_signature(a) && nzchar(tag)) a <- structure(list(a), names = tag)
    as_set(a)
  }, args, tags, USE.NAMES = FALSE)
  .Call(FerroluneSetConcat, sets)
}

#' @export
as.list.ferrolune_set <- function(x, ...) .Call(FerroluneSetDecode, x, NULL)

#' @export
format.ferrolune_set <- function(x, ...) {
  info <- set_info(x, detail = TRUE)
  if (!info$length) return(character())
  counts <- Map(function(d, len) sprintf("%s %d", d, len), names(info$lengths), info$lengths)
  out <- sprintf("dct %s, %s bytes", info$dct, do.call(paste, c(unname(counts), sep = ", ")))
  names(out) <- info$names
  out
}

# Counts as people read them: "1,000,000", never "1e+06".
format_count <- function(n, big.mark = ",") {
  format(n, big.mark = big.mark, scientific = FALSE, trim = TRUE)
}

format_bytes <- function(bytes) {
  format(structure(bytes, class = "object_size"), units = "auto", standard = "SI")
}

#' @export
print.ferrolune_set <- function(x, ...) {
  info <- set_info(x)
  n <- info$length
  cat(sprintf("<ferrolune_set: %s signature%s, %s packed%s>\n",
              format(n, big.mark = ",", scientific = FALSE),
              if (n == 1) "" else "s", format_bytes(info$packed_bytes),
              if (is.null(info$names)) "" else ", named"))
  invisible(x)
}

# ---------------------------------------------------------------------------
# Replacing members. Where each member of the result comes from is worked out
# by doing the same replacement on a list of markers (positive: a member of
# `x`; negative: a member of the replacement), so positions, names, removal
# by NULL, recycling and R's own warnings are exactly those of a list.

replace_members <- function(x, assign, value, k) {
  n <- length(x)
  marks <- as.list(seq_len(n))
  names(marks) <- names(x)
  marks <- tryCatch(assign(marks, as.list(-seq_len(k))), error = function(e) {
    abort_ferrolune(sprintf("cannot replace members of a signature set: %s", conditionMessage(e)),
                    "ferrolune_subscript_error")
  })
  empty <- which(vapply(marks, is.null, TRUE))
  if (length(empty)) {
    abort_ferrolune(sprintf("the replacement would leave %s without a signature",
                            if (length(empty) == 1) paste("position", empty)
                            else paste("positions", show_value(unname(empty)))),
                    "ferrolune_subscript_error")
  }
  from <- unlist(marks, use.names = FALSE)
  if (k > 0) {
    # A member that cannot be read is reported at the first position it
    # was meant for.
    targets <- match(-seq_len(k), from)
    value <- tryCatch(read_replacement(value), ferrolune_member_error = function(e) {
      at <- targets[[e$member]]
      if (is.na(at)) stop(e)
      stop(member_error(e, at, names(marks)))
    })
    all <- c(x, value)
    from[from < 0] <- n - from[from < 0]
  } else {
    all <- x
  }
  out <- .Call(FerroluneSetSubset, all, as.double(from))
  .Call(FerroluneSetRename, out, names(marks))
}

read_replacement <- function(value) {
  if (inherits(value, "ferrolune_set")) value else signature_set(value)
}

#' @export
`[<-.ferrolune_set` <- function(x, i, value) {
  value <- replacement_value(value)
  if (missing(i)) i <- seq_len(length(x))
  if (is.null(value)) {
    return(replace_members(x, function(l, v) { l[i] <- NULL; l }, NULL, 0L))
  }
  if (!inherits(value, "ferrolune_set")) {
    if (is_one_signature(value)) value <- list(value)
    if (is.pairlist(value)) value <- as.list(value)
    if (!is.list(value)) {
      abort_argument("value", "a signature set, a list of signatures or one signature", value)
    }
  }
  k <- length(value)
  if (k == 0 && length(select_marks(x, i))) {
    abort_argument("value", "at least one signature", value, class = "ferrolune_subscript_error")
  }
  replace_members(x, function(l, v) { l[i] <- v; l }, value, k)
}

select_marks <- function(x, i) {
  marks <- seq_len(length(x))
  names(marks) <- names(x)
  tryCatch(marks[i], error = function(e) {
    abort_ferrolune(sprintf("invalid subscript %s: %s", show_value(i), conditionMessage(e)),
                    "ferrolune_subscript_error", subscript = i)
  })
}

#' @export
`[[<-.ferrolune_set` <- function(x, i, value) {
  value <- replacement_value(value)
  if ((is.object(i) && !is.factor(i)) || length(i) != 1 || (is.numeric(i) && (is.na(i) || i < 1))) {
    select_one(x, i)  # refuses it with the message of `[[`
  }
  if (is.null(value)) {
    return(replace_members(x, function(l, v) { l[[i]] <- NULL; l }, NULL, 0L))
  }
  # One signature, in any form video_distance() reads; a set of one as well.
  if (!(inherits(value, "ferrolune_set") && length(value) == 1)) value <- list(value)
  replace_members(x, function(l, v) { l[[i]] <- v[[1]]; l }, value, 1L)
}

#' @export
`$<-.ferrolune_set` <- function(x, name, value) {
  x[[name]] <- value
  x
}

# ---------------------------------------------------------------------------
# Summaries.

#' @export
summary.ferrolune_set <- function(object, ...) {
  info <- set_info(object, detail = TRUE)
  stat <- function(len) {
    len <- as.double(len)
    if (length(len)) c(min = min(len), median = stats::median(len), max = max(len))
    else c(min = NA_real_, median = NA_real_, max = NA_real_)
  }
  lengths <- do.call(rbind, lapply(info$lengths, stat))
  structure(list(signatures = info$length, named = !is.null(info$names),
                 lengths = lengths, packed_bytes = info$packed_bytes),
            class = "summary.ferrolune_set")
}

#' @export
print.summary.ferrolune_set <- function(x, ...) {
  n <- x$signatures
  cat(sprintf("A signature set of %s signature%s, %s, %s packed\n", format(n, big.mark = ","),
              if (n == 1) "" else "s", if (x$named) "named" else "without names",
              format_bytes(x$packed_bytes)))
  if (n) {
    cat("Bytes per descriptor:\n")
    print(x$lengths)
  }
  invisible(x)
}
