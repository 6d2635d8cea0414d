# Nothing is held after a failing call: every kind of failure, on fresh large
# arguments, many times over, and R's memory is back where it started.

# Each maker returns a fresh failing call: large vectors that the call coerces
# or converts are already held when it fails.
leak_failing_calls <- function(n) {
  big <- function() as.double(seq_len(n))
  list(
    "index out of bounds" = function() video_distance(list(mw = big(), hstrada = big(), dct = "f"), sig()),
    "not compatible" = function() video_distance(sig(), sig(mw = big(), hstrada = big(), rd = "x")),
    "expecting a string" = function() video_distance(sig(mw = big(), hstrada = big(), rd = big(), dct = 1), sig()),
    "expecting a single value" = function() video_distance(sig(mw = big()), sig(rd = big(), dct = c("a", "b"))),
    "as.list error" = function() video_distance(sig(mw = big()), structure(n, class = "leak_big_fails")),
    "as.list non-list" = function() video_distance(structure(n, class = "leak_big_nonlist"), sig()),
    "as.list forces a failing binding" = function() {
      e <- list2env(sig(mw = big()))
      makeActiveBinding("rd", function() stop("no"), e)
      video_distance(sig(), e)
    },
    "interrupt in as.list" = function() video_distance(structure(n, class = "leak_big_interrupts"), sig()),
    "allocation failure in as.list" = function() video_distance(sig(hstrada = big()), structure(1, class = "leak_huge_alloc")),
    "warn = 2: coercion" = function() video_distance(sig(), sig(mw = big(), hstrada = big(), rd = c(big(), 1e10))),
    "warn = 2: as.list warning" = function() video_distance(structure(n, class = "leak_big_warns"), sig()),
    "pairlist read then dct fails" = function() video_distance(as.pairlist(sig(hstrada = big())), sig(dct = NULL))
  )
}

registerS3method("as.list", "leak_big_fails", function(x, ...) {
  y <- numeric(x)
  stop("no")
})
registerS3method("as.list", "leak_big_nonlist", function(x, ...) seq_len(x) + 0L)
registerS3method("as.list", "leak_big_interrupts", function(x, ...) {
  y <- numeric(x)
  signalCondition(structure(list(message = "", call = NULL), class = c("interrupt", "condition")))
  sig()
})
registerS3method("as.list", "leak_huge_alloc", function(x, ...) as.list(numeric(2^52)))
registerS3method("as.list", "leak_big_warns", function(x, ...) {
  warning("w")
  c(sig(mw = as.double(seq_len(x))), list(payload = numeric(x)))
})

# Mb in use (cons cells and vector heap) and cons cells, after a full gc.
leak_memory <- function() {
  g <- gc(full = TRUE)
  c(mb = sum(g[, 2]), ncells = g[1, 1])
}

test_that("failing calls of every kind on fresh large arguments leave R's memory where it was", {
  calls <- leak_failing_calls(1e5)
  made <- 0L
  run_all <- function(times) {
    old <- options(warn = 2)
    on.exit(options(old))
    for (i in seq_len(times)) {
      for (kind in names(calls)) {
        got <- tryCatch(calls[[kind]](), error = function(e) "error", interrupt = function(i) "interrupt")
        if (!identical(got, "error") && !identical(got, "interrupt")) stop("call did not fail: ", kind)
        made <<- made + 1L
      }
    }
  }
  # Warm up: one-time allocations (R compiling each closure on its second
  # call, run_all() and leak_memory() included) are not leaks.
  for (i in 1:3) run_all(1)
  for (i in 1:2) leak_memory()
  before <- leak_memory()
  rounds <- as.integer(Sys.getenv("FERROLUNE_LEAK_ROUNDS", "60"))
  run_all(rounds)
  after <- leak_memory()
  # One large vector held per call would be 0.4 Mb each time. One preserved
  # object per call, however small, adds a cons cell to R's precious list for
  # each of the calls (720 by default); a few cells come and go with R's own
  # caches.
  expect_lt(after[["mb"]] - before[["mb"]], 1)
  expect_lt(after[["ncells"]] - before[["ncells"]], min(40, 8 * rounds))
  if (nzchar(Sys.getenv("FERROLUNE_REPORT"))) {
    message(sprintf("no-leaks: %d failing calls; %.1f Mb / %d cons cells in use before, %.1f Mb / %d after",
                    made, before[["mb"]], before[["ncells"]], after[["mb"]], after[["ncells"]]))
  }
  # And R goes on working.
  expect_identical(video_distance(sig(), sig()), c(0, 0, 0, 0, 0))
})

test_that("nothing is held once a large result is dropped, whichever call made it", {
  # 2000 signatures of 4 kB each: every result below is 8 to 32 MB.
  sigs <- lapply(1:2000, function(i) sig(mw = 1:16, rd = rep(i %% 256L, 4000L), hstrada = 1:16))
  s <- signature_set(sigs)
  calls <- list(
    "video_distances(format = \"long\")" = function() {
      video_distances(s, s, "dct", format = "long", within = c(dct = 0))
    },
    "video_distances()" = function() video_distances(s, s, "dct"),
    "video_dist()" = function() video_dist(s, c("dct", "mw")),
    "signature_set()" = function() signature_set(sigs),
    "[" = function() s[rev(seq_along(s))],
    "c()" = function() c(s, s),
    "as.list()" = function() as.list(s),
    "[<-" = function() { t <- s; t[1:1000] <- s[1001:2000]; t }
  )
  for (name in names(calls)) {
    r <- calls[[name]]()  # warm up: R's own one-time allocations
    rm(r)
    small <- signature_set(list(sig()))  # a small call after it, a clean start
    before <- leak_memory()
    r <- calls[[name]]()
    size <- as.numeric(object.size(r)) / 2^20
    rm(r)
    after <- leak_memory()
    expect_gt(size, 4)
    expect_lt(after[["mb"]] - before[["mb"]], 1, label = name)
  }
})
