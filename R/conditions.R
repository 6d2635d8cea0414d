# Classed conditions for the R-side checks. Every error the package raises
# from R has the class "ferrolune_error" after a specific class, so callers
# can catch all of them or one kind:
#   tryCatch(near_duplicates(x, within = w), ferrolune_error = function(e) ...)

# Signals an error of class c(class, "ferrolune_error", "error", "condition")
# whose conditionMessage() is exactly `message`; further fields go in `...`.
abort_ferrolune <- function(message, class, ..., call = NULL) {
  stop(errorCondition(message, ..., class = c(class, "ferrolune_error"), call = call))
}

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
