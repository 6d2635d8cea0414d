# set_from_parts(): a set from its packed parts.

test_that("a set made from its packed parts is the set, and parts that do not fit are refused", {
  s <- signature_set(ferrolune_samples())
  p <- unclass(s)
  bytes <- p[c("mw", "rd", "hstrada")]
  lengths <- p[c("mw_len", "rd_len", "hstrada_len")]
  names(lengths) <- names(bytes)
  x <- Ferrolune:::set_from_parts(p$dct, bytes, lengths, names(s))
  expect_identical(as.list(x), as.list(s))
  expect_identical(x[c("city", "beach")], s[c("city", "beach")])
  expect_identical(near_duplicates(x, within = c(dct = 12)), near_duplicates(s, within = c(dct = 12)))
  # One length for every member, and no names.
  one <- Ferrolune:::set_from_parts(p$dct[1:16], list(mw = p$mw[1:144], rd = p$rd[1:80],
                                                      hstrada = p$hstrada[1:256]),
                                    list(mw = 72, rd = 40, hstrada = 128))
  expect_identical(as.list(one), unname(as.list(s[1:2])))
  misfits <- list(
    "dct not whole" = list(p$dct[-1], bytes, lengths),
    "lengths past the bytes" = list(p$dct, bytes, replace(lengths, "rd", list(lengths$rd + 1L))),
    "a byte short" = list(p$dct, replace(bytes, "mw", list(p$mw[-1])), lengths),
    "names of another count" = list(p$dct, bytes, lengths, names(s)[-1]))
  for (what in names(misfits)) {
    e <- tryCatch(do.call(Ferrolune:::set_from_parts, misfits[[what]]), error = identity)
    expect_s3_class(e, c("ferrolune_damaged_set_error", "ferrolune_error"))
  }
})
