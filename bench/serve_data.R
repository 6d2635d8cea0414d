# Random signatures for bench/serve.R and its writer: random dct values,
# byte descriptors drawn from a pool (the dct search looks at the dct value;
# the others are compared for the pairs it finds).
make_pool <- function(size = 1000) {
  lapply(seq_len(size), function(k) {
    list(mw = sample(0:255, 72, TRUE), rd = sample(0:255, 40, TRUE), hstrada = sample(0:255, 128, TRUE))
  })
}
random_hex <- function(m) {
  w <- function() sample.int(65536L, m, TRUE) - 1L
  sprintf("0x%04x%04x%04x%04x", w(), w(), w(), w())
}
random_signatures <- function(m, prefix, pool) {
  k <- sample.int(length(pool), m, TRUE)
  df <- data.frame(name = sprintf("%s%08d", prefix, seq_len(m)), dct = random_hex(m))
  for (p in c("mw", "rd", "hstrada")) df[[p]] <- I(lapply(pool[k], `[[`, p))
  Ferrolune::signature_set(df)
}
