# Internal: a set from its packed parts, without a list of signatures (the
# benchmarks make sets of up to 1e8 members this way, from raw files).
# `dct` is a raw vector of 8 bytes a member, each value's lowest byte first;
# `bytes` a list named by the byte descriptors (mw, rd, hstrada), each a raw
# vector of the members' bytes end to end; `lengths` a list of the same
# names, each member's length or one length for all; `names` NULL or one
# text a member. The parts a set can go without (the name index, the offsets
# of every 64th member) are left out. Parts that do not fit each other are
# refused here, with a damaged set's error: the lengths must add up to the
# bytes, and the set is read once, as every set is before it is used.
set_from_parts <- function(dct, bytes, lengths, names = NULL) {
  k <- native_constants()
  n <- length(dct) %/% 8L
  parts <- list(names = names, version = k$set_version, dct = dct)
  for (m in k$byte_descriptors) {
    len <- as.integer(lengths[[m]])
    if (length(len) == 1L) len <- rep.int(len, n)
    if (!isTRUE(sum(as.numeric(len)) == length(bytes[[m]]))) {
      abort_ferrolune(sprintf("the signature set is damaged: the %s lengths do not add up to its bytes", m),
                      "ferrolune_damaged_set_error")
    }
    parts[[m]] <- bytes[[m]]
    parts[[paste0(m, "_len")]] <- len
  }
  parts <- parts[intersect(k$parts, names(parts))]
  if (is.null(names)) parts["names"] <- list(NULL)
  x <- structure(parts, class = "ferrolune_set")
  set_info(x)
  x
}
