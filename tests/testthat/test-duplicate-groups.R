# duplicate_groups() against the components of the brute-force pairs.

test_that("groups are the components of the near-duplicate pairs, numbered by first member", {
  for (seed in 7:8) {
    x <- planted_signatures(250, seed = seed)
    for (within in list(c(dct = 6), c(dct = 9, mw = 0.2), c(hstrada = 200), c(dct = -1))) {
      want <- brute_groups(x, within)
      for (threads in c(1, 3)) {
        expect_identical(duplicate_groups(x, within, threads = threads), want,
                         label = paste(deparse(within), threads))
      }
    }
  }
  g <- duplicate_groups(unname(planted_signatures(40, seed = 9)), c(dct = 64))
  expect_identical(unclass(g), rep(1L, 40))       # one group, no names
  expect_null(names(g))
  expect_identical(unclass(duplicate_groups(signature_set(list()), c(dct = 1))), integer())
  s <- ferrolune_samples()
  g <- duplicate_groups(s, c(dct = 12))
  expect_identical(unname(unclass(g)[c("beach", "city", "forest", "concert", "unrelated_4")]), c(1L, 2L, 3L, 4L, 8L))
})
