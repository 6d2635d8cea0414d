# Limits: what "within" means, in one place for every function that applies
# limits (video_distances(format = "long", within =), the plots' split into
# pairs within the limits and beyond; the C++ searches apply the same rule),
# and the range a limit must lie in.

# A value is within a limit when it is at most the limit and not below 0 by
# more than rounding (and a value that is 0 up to rounding is within a limit
# of 0). Every measure is 0 or more in exact arithmetic except
# mw's -1 (hashes that cannot be compared), which must stay out. rd alone is
# computed with rounding: it is 1 - r, with r a correlation num / sqrt(sxx *
# syy) of three sums of n products (n the digest length). For a digest
# against a rotation of itself r is 1 exactly, but the sums are added in
# different orders, and the computed rd can be about -(n + 2) * 2^-53 (seen:
# -4.4e-16 at 40 bytes, -4.9e-15 at 5,000). The tolerance, 1e-9, is above
# that bound for every digest shorter than 9 million bytes (one comparison
# of such takes hours) and far below any distance a limit is meant to tell
# apart, so it admits rounding and nothing else.
limit_tolerance <- 1e-9

# TRUE where values `v` are within `limit` (NA where v is NA): a value
# within the tolerance of 0 counts as 0 (so an exact copy is within a limit
# of 0 whichever way rounding took it), any other must lie in [0, limit].
# The C++ searches' within() is the same rule.
within_limit <- function(v, limit) {
  (v >= -limit_tolerance & v <= limit_tolerance & limit >= 0) | (v >= 0 & v <= limit)
}

# The values each measure can take, and so where its limits must lie.
measure_ranges <- list(dct = c(0, 64), mw = c(0, 1), rd = c(0, 1), hstrada = c(0, Inf))

# Refuses limits (numbers named by measures) outside their measure's range,
# NaN and NA included: a class of their own (under the argument errors),
# naming the measure and the range.
check_limit_ranges <- function(limits, arg = "within") {
  for (m in intersect(names(limits), names(measure_ranges))) {
    v <- limits[[m]]
    r <- measure_ranges[[m]]
    if (is.na(v) || v < r[[1]] || v > r[[2]]) {
      range <- if (is.finite(r[[2]])) sprintf("from %g to %g", r[[1]], r[[2]])
               else sprintf("from %g up", r[[1]])
      abort_ferrolune(
        sprintf(paste("`%s` gives %s = %s, outside the values %s takes (%s): a limit outside",
                      "them keeps every pair or none"), arg, m, format(v), m, range),
        c("ferrolune_limit_error", "ferrolune_argument_error"), argument = arg, measure = m,
        limit = v, range = r)
    }
  }
  invisible(limits)
}
