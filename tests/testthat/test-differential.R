# video_distance() against a plain R computation of the five values.

test_that("random signature pairs agree with the plain R reference", {
  set.seed(20261222)
  for (i in 1:300) {
    shape <- sample(4, 1)
    if (shape == 1) {       # typical, equal lengths
      a <- random_signature(); b <- random_signature()
    } else if (shape == 2) { # short and unequal lengths
      a <- random_signature(sample(0:6, 1), sample(0:9, 1), sample(0:9, 1))
      b <- random_signature(sample(0:6, 1), sample(0:9, 1), sample(0:9, 1))
    } else if (shape == 3) { # few distinct values: ties and constant digests
      n <- sample(1:12, 1)
      a <- random_signature(n, n, n, range = 2L); b <- random_signature(n, n, n, range = 2L)
    } else {                 # out-of-byte integers and NA
      a <- random_signature(); b <- random_signature()
      a$mw <- a$mw + sample(c(-512L, 0L, 256L), 1)
      b$rd[sample(length(b$rd), 3)] <- NA
    }
    got <- video_distance(a, b)
    want <- ref_distance(a, b)
    expect_identical(got[-3], want[-3], label = sprintf("pair %d", i))
    expect_equal(got[3], want[3], tolerance = 1e-12, label = sprintf("pair %d rd", i))
  }
})
