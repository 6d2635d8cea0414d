# The arguments of the comparison and search functions, each concept
# checked by one function here (classed errors naming the argument and
# showing the value), and the one place that tells what an operand is: a
# signature set, a list of signatures, a single signature or an archive.
#
# The checks are on the path of every call (one upload against an archive
# is tens of microseconds in all), so each does the least that tells a good
# value from a bad one, and explains a bad one only once it is known bad.

measure_names <- c("dct", "mw", "rd", "hstrada")
search_methods <- c("auto", "index", "scan")

# ---------------------------------------------------------------------------
# Limits

# The lowest and highest limit of each measure (measure_ranges of limits.R,
# as vectors in the order of measure_names).
limit_low <- c(0, 0, 0, 0)
limit_high <- c(64, 1, 1, Inf)
no_limits <- c(dct = NA_real_, mw = NA_real_, rd = NA_real_, hstrada = NA_real_)

# `within`: limits named by distinct measures, a numeric vector or a list of
# single numbers, each in its measure's range. The four limits in the order
# of measure_names, NA where none is given. One rule for every function that
# takes limits.
check_within <- function(within, arg = "within") {
  if (missing(within)) {
    abort_ferrolune(sprintf("`%s` is missing: give limits such as `c(dct = 8)`", arg),
                    "ferrolune_argument_error", argument = arg)
  }
  values <- NULL
  # Limits are a plain named vector or list: an object of some class would
  # be read through its own methods.
  if (!is.object(within)) {
    if (is.numeric(within)) {
      values <- within
    } else if (is.list(within) && all(vapply(within, function(v) {
      is.numeric(v) && length(v) == 1 && !is.object(v)
    }, TRUE))) {
      values <- unlist(within, use.names = FALSE)
    }
  }
  nm <- names(within)
  m <- if (is.null(values) || is.null(nm)) NA_integer_ else match(nm, measure_names)
  if (!length(m) || anyNA(m) || anyDuplicated(m)) {
    abort_argument(arg, "numeric limits named by distinct measures among \"dct\", \"mw\", \"rd\" and \"hstrada\"",
                   within)
  }
  values <- as.double(values)
  if (anyNA(values) || any(values < limit_low[m] | values > limit_high[m])) {
    check_limit_ranges(stats::setNames(as.list(values), nm), arg)
  }
  limits <- no_limits
  limits[m] <- values
  limits
}

# The limits given, as a named list in the order of measure_names (what a
# result of pairs records of the limits it was found with).
given_limits <- function(limits) as.list(limits[!is.na(limits)])

# ---------------------------------------------------------------------------
# Measures, threads, counts, methods

# The measures to compute: one or more distinct names among measure_names.
check_measures <- function(measures) {
  if (is.object(measures) || !is.character(measures) || !length(measures) || anyNA(measures) ||
      !all(measures %in% measure_names) || anyDuplicated(measures)) {
    abort_argument("measures", "distinct measures among \"dct\", \"mw\", \"rd\" and \"hstrada\"",
                   measures)
  }
  measures
}

# The further measures of a search: NULL for all four, or any of them (none
# at all included).
check_search_measures <- function(measures) {
  if (is.null(measures)) return(measure_names)
  if (is.character(measures) && !length(measures) && !is.object(measures)) return(character())
  check_measures(measures)
}

check_threads <- function(threads) {
  if (is.object(threads) || !is.numeric(threads) || length(threads) != 1 || is.na(threads) || threads < 1 ||
      threads != round(threads) || threads > 1024) {
    abort_argument("threads", "a whole number from 1 to 1024", threads)
  }
  as.integer(threads)
}

# A count (`k`, `max_pairs`): a plain whole number from 0. A classed object
# would answer is.na() and the comparisons through its own methods.
check_count <- function(value, arg) {
  if (is.object(value) || !is.numeric(value) || length(value) != 1 || is.na(value) || value < 0 ||
      value != round(value)) {
    abort_argument(arg, "a whole number from 0", value)
  }
  as.double(value)
}

# A search method as the native routines number it (0 auto, 1 index, 2 scan).
check_method <- function(method) {
  m <- if (is.character(method) && length(method) == 1 && !is.object(method)) {
    match(method, search_methods)
  } else {
    NA_integer_
  }
  if (is.na(m)) abort_argument("method", "one of \"auto\", \"index\" and \"scan\"", method)
  m - 1L
}

# The measure that orders nearest members, numbered from 0.
check_by <- function(by) {
  m <- if (is.character(by) && length(by) == 1 && !is.object(by)) match(by, measure_names) else NA
  if (is.na(m)) abort_argument("by", "one of \"dct\", \"mw\", \"rd\" and \"hstrada\"", by)
  m - 1L
}

# "matrix" (the default, the first of the formals' choices) or "long".
check_format <- function(format) {
  choices <- c("matrix", "long")
  if (identical(format, choices)) return("matrix")
  # As match.arg(): a unique abbreviation names its choice.
  m <- if (is.character(format) && length(format) == 1) pmatch(format, choices) else NA
  if (is.na(m)) abort_argument("format", "\"matrix\" or \"long\"", format)
  choices[[m]]
}

# The measure columns of a result: those asked for and those the search
# uses, in the order dct, mw, rd, hstrada.
result_measures <- function(measures, used) {
  measure_names[measure_names %in% c(measures, used)]
}

# The arguments a function last checked and what they came to, by the
# function's name (`key` and `value`): a value is remembered only once every
# check passed, and used again only for arguments identical() to them
# (attributes and types included), so it is what the checks would give.
checked_args <- new.env(parent = emptyenv())

remember_args <- function(name, key, value) {
  checked_args[[name]] <- key
  checked_args[[paste0(name, "_value")]] <- value
  value
}

# ---------------------------------------------------------------------------
# Operands

# What a search or comparison runs on, from whatever it was given: a list
# with `archive` (the archive, or NULL for a set), `set` (the set, or NULL
# for an archive) and `data`, what the native routines take (the set's
# parts, or the archive's pointer; tile_operand() makes what travels to a
# worker). NULL stays NULL when `optional` (a search's `y`).
search_operand <- function(x, arg, optional = FALSE) {
  if (inherits(x, "ferrolune_archive")) {
    # An archive open here (the usual case) is its pointer at once;
    # archive_pointer() says why not, or reopens one that came from
    # elsewhere.
    s <- .subset2(x, "state")
    if (!is.environment(s)) check_archive(x, arg)
    p <- s$pointer
    if (identical(s$closed, TRUE) || !identical(.Call(FerroluneArchiveIsOpen, p), TRUE)) {
      p <- archive_pointer(x)
    }
    return(list(archive = x, set = NULL, data = p))
  }
  if (is.null(x)) {
    if (optional) return(NULL)
    abort_argument(arg, "a signature set, a list of signatures or an archive", x)
  }
  # One signature with its four descriptors (an upload checked against a
  # collection, the commonest call) is read at once: it is not a set, and
  # lacks no descriptor signature_set() would name.
  nm <- names(x)
  set <- if (length(nm) == 4 && is.list(x) && !is.object(x) && !anyNA(match(measure_names, nm)) &&
             !is.list(x[["dct"]])) {
    .Call(FerroluneSetPrepare, list(x))
  } else {
    as_set_arg(x, arg)
  }
  list(archive = NULL, set = set, data = unclass(set))
}

# Who runs a search is decided by what it runs on, here for every search
# function: shards (shards.R, which merges the searches of their archives)
# when either operand is shards, else the one engine over sets, lists,
# signatures and archives (`engine`). The function to call with the
# search's arguments.
search_over <- function(x, y, engine, shards) {
  if (inherits(x, "ferrolune_shards") || inherits(y, "ferrolune_shards")) shards else engine
}

# An operand's members: positions, names (NULL when there are none) and, for
# an archive, which positions are removed.
operand_length <- function(op) if (is.null(op$archive)) length(op$set) else length(op$archive)
operand_names <- function(op) if (is.null(op$archive)) names(op$set) else names(op$archive)

# as_set(x), saying what was meant when a member of a list is itself a
# signature set (the member's own error would only say "expecting a
# string"). Looked at only when a member fails, so a good list costs nothing
# more.
as_set_arg <- function(x, arg) {
  if (inherits(x, "ferrolune_set")) return(x)
  withCallingHandlers(as_set(x), ferrolune_member_error = function(e) {
    k <- e$member
    if (is.list(x) && !inherits(x, "ferrolune_set") && !is.data.frame(x) &&
        isTRUE(k >= 1 && k <= length(x)) && inherits(x[[k]], "ferrolune_set")) {
      abort_ferrolune(
        sprintf(paste("`%s` is a list whose member %d is a signature set, not a signature:",
                      "give the set itself, or join sets with c()"), arg, k),
        "ferrolune_argument_error", argument = arg, member = k)
    }
  })
}

check_set_arg <- function(x, arg) {
  if (is.null(x)) abort_argument(arg, "a signature set or a list of signatures", x)
  as_set_arg(x, arg)
}
