# Classed conditions. Every error the package raises, from R or from the
# C++ side (native_failures below), has the class "ferrolune_error" after a
# specific class, so callers can catch all of them or one kind (only
# video_distance()'s own conditions keep the classes they always had):
#   tryCatch(near_duplicates(x, within = w), ferrolune_error = function(e) ...)

# Signals an error of class c(class, "ferrolune_error", "error", "condition")
# whose conditionMessage() is exactly `message`; further fields go in `...`.
# Its call is the one of the package's function the user called (see
# ferrolune_call()).
abort_ferrolune <- function(message, class, ..., call = ferrolune_call()) {
  stop(errorCondition(message, ..., class = c(scheme_classes(class), "ferrolune_error"),
                      call = call))
}

# The classes of conditions are named ferrolune_<what>_error (and
# ferrolune_<what>_warning); these few were named otherwise first, and keep
# that name beside the scheme's (which comes first), for the handlers
# written for them.
class_aliases <- c(
  ferrolune_archive_damaged = "ferrolune_archive_damaged_error",
  ferrolune_archive_version = "ferrolune_archive_version_error",
  ferrolune_archive_locked = "ferrolune_archive_locked_error",
  ferrolune_archive_read_only = "ferrolune_archive_read_only_error",
  ferrolune_archive_missing = "ferrolune_archive_missing_error",
  ferrolune_archive_closed = "ferrolune_archive_closed_error",
  ferrolune_archive_io = "ferrolune_archive_io_error",
  ferrolune_archive_gone = "ferrolune_archive_gone_error",
  ferrolune_archive_present = "ferrolune_archive_present_error",
  ferrolune_too_many_pairs = "ferrolune_too_many_pairs_error",
  ferrolune_mw_na = "ferrolune_mw_na_warning"
)

# `class` with the scheme's name before each older one.
scheme_classes <- function(class) {
  old <- match(class, names(class_aliases))
  if (all(is.na(old))) return(class)
  unlist(lapply(seq_along(class), function(k) {
    if (is.na(old[[k]])) class[[k]] else c(class_aliases[[old[[k]]]], class[[k]])
  }), use.names = FALSE)
}

# The call of the user-facing function (exported, or an S3 method of the
# package) that the code now running was called from, for the `call` of the
# conditions the package raises, as R's own errors name the function that
# raised them. It is the outermost such frame on the stack: an exported
# function that another one uses inside is not named in its place. A call
# made through a function value (do.call(video_distance, ...)) is shown
# under the function's name. NULL where no such frame is running (a tile on
# a plan's worker: its error is given the call where it is raised again).
ferrolune_call <- function() {
  ns <- topenv()
  facing <- NULL
  for (i in seq_len(sys.nframe())) {
    f <- sys.function(i)
    if (!identical(environment(f), ns)) next
    call <- sys.call(i)
    head <- call[[1]]
    if (is.call(head) && (identical(head[[1]], quote(`::`)) || identical(head[[1]], quote(`:::`)))) {
      head <- head[[3]]
    }
    # Most frames are called by the name they have here: the one function
    # of that name is the only one to compare.
    if (is.name(head)) {
      name <- as.character(head)
      if (is.null(facing)) facing <- user_facing_functions()
      if (!is.null(facing[[name]])) {
        if (identical(facing[[name]], f)) return(call)
        next
      }
      if (exists(name, envir = ns, inherits = FALSE)) next
    }
    # A function value, or a name of the caller's own for one of ours.
    if (is.null(facing)) facing <- user_facing_functions()
    hit <- which(vapply(facing, identical, TRUE, f))
    if (!length(hit)) next
    if (!is.name(call[[1]]) && !is.call(call[[1]])) call[[1]] <- as.name(names(facing)[[hit[[1]]]])
    return(call)
  }
  NULL
}

# The exported functions and the registered S3 methods, by name; made once.
user_facing_functions <- function() {
  if (is.null(condition_state$facing)) {
    ns <- topenv()
    # The S3 table may also hold methods registered later as functions, for
    # classes not ours: only those named, and defined here, are taken.
    s3 <- getNamespaceInfo(ns, "S3methods")
    methods <- vapply(seq_len(nrow(s3)), function(r) {
      m <- s3[r, 3][[1]]
      if (!is.character(m) || length(m) != 1) return(NA_character_)
      if (is.na(m)) paste(s3[r, 1][[1]], s3[r, 2][[1]], sep = ".") else m
    }, "")
    name <- unique(c(getNamespaceExports(ns), methods[!is.na(methods)]))
    name <- name[vapply(name, function(n) is.function(get0(n, envir = ns, inherits = FALSE)), TRUE)]
    condition_state$facing <- mget(name, envir = ns)
  }
  condition_state$facing
}
condition_state <- new.env(parent = emptyenv())

# A short, printable form of a bad argument value for error messages:
# `show_value(c(1, 2, 3))` is "c(1, 2, 3)", long values are cut.
show_value <- function(x, width = 40L) {
  text <- tryCatch(paste(deparse(x, width.cutoff = 200L, nlines = 2L), collapse = " "),
                   error = function(e) paste0("<", class(x)[[1]], ">"))
  if (nchar(text) > width) text <- paste0(substr(text, 1L, width - 3L), "...")
  text
}

# An argument error: names the argument and shows the value it got.
abort_argument <- function(arg, must, value, class = "ferrolune_argument_error") {
  abort_ferrolune(sprintf("`%s` must be %s, not %s", arg, must, show_value(value)), class,
                  argument = arg)
}

# ---------------------------------------------------------------------------
# Conditions of the native routines. The C++ side records how a call failed
# and, once every C++ object of the call is gone, calls native_stop() with
# the kind of failure and its details; every class and message text of those
# conditions is here.

# The class, the fixed message and the class of ours of each kind of
# failure. The first class is the one these conditions have always had (those
# of video_distance() keep it alone, as it promises); the others have ours,
# and "ferrolune_error", before it.
native_failures <- list(
  index_out_of_bounds = c("Rcpp::index_out_of_bounds", "index out of bounds", "ferrolune_read_error"),
  not_compatible = c("Rcpp::not_compatible", "not compatible with requested type", "ferrolune_read_error"),
  expecting_string = c("Rcpp::not_compatible", "expecting a string", "ferrolune_read_error"),
  expecting_single = c("Rcpp::not_compatible", "expecting a single value", "ferrolune_read_error"),
  as_list = c("Rcpp::not_compatible", "could not convert using R function : as.list",
              "ferrolune_read_error"),
  long_vector = c("std::length_error",
                  "\"%s\" has more than 2147483647 elements, which Ferrolune does not support",
                  "ferrolune_read_error"),
  interrupted = c("Rcpp::internal::InterruptedException", "interrupted", "ferrolune_interrupt_error"),
  invalid = c("std::invalid_argument", "%s", "ferrolune_argument_error"),
  damaged = c("std::invalid_argument", "%s", "ferrolune_damaged_set_error"),
  layout = c("std::invalid_argument", "%s", "ferrolune_layout_error"),
  too_large = c("std::invalid_argument", "%s", "ferrolune_size_error"),
  bad_alloc = c("std::bad_alloc", "std::bad_alloc", "ferrolune_memory_error"),
  exception = c("std::exception", "%s", "ferrolune_internal_error")
)

# The condition for a failure of `kind` (a name of native_failures); `detail`
# fills the message where it has a place for it. With `member` (a position)
# it is a member error naming that member, by its name in `names` if it has
# one. `classed`: with our classes (all but video_distance()'s own).
native_condition <- function(kind, detail = NULL, member = NULL, names = NULL, classed = TRUE) {
  failure <- native_failures[[kind]]
  if (is.null(failure)) failure <- native_failures$exception
  message <- if (grepl("%s", failure[[2]], fixed = TRUE)) {
    sprintf(failure[[2]], if (is.null(detail)) "?" else detail)
  } else {
    failure[[2]]
  }
  ours <- if (!classed) character() else if (is.null(member)) c(failure[[3]], "ferrolune_error") else "ferrolune_error"
  cond <- errorCondition(message, class = c(ours, failure[[1]], "C++Error"), call = ferrolune_call())
  if (is.null(member)) cond else member_error(cond, member, names)
}

native_stop <- function(kind, detail = NULL, member = NULL, names = NULL, classed = TRUE) {
  stop(native_condition(kind, detail, member, names, classed))
}

# A failure reading member `i` of a list of signatures with `names` (or
# NULL): `cond`'s message prefixed with the member's position and name, its
# classes after "ferrolune_member_error", and the fields `reason`, `member`
# and `name`.
member_error <- function(cond, i, names) {
  reason <- if (inherits(cond, "ferrolune_member_error")) cond$reason else conditionMessage(cond)
  cls <- setdiff(class(cond), "ferrolune_member_error")
  name <- if (is.null(names)) NA_character_ else names[[i]]
  where <- if (is.na(name) || !nzchar(name)) {
    sprintf("member %.0f", i)
  } else {
    sprintf("member %.0f (%s)", i, encodeString(name, quote = "\""))
  }
  structure(
    class = c("ferrolune_member_error", cls),
    list(message = paste0(where, ": ", reason), call = ferrolune_call(), reason = reason,
         member = as.integer(i), name = name))
}
