# A collection split into shards answers every search as one archive
# holding the shards' members one shard after the other does (positions
# global in shard order), to the bit.

within_loose <- c(dct = 20, mw = 0.35, rd = 0.35)

# Shard directories made from `batches`: a list per shard of sets, each one
# add; `removed` global positions removed afterwards. The reference archive
# gets the same adds in shard order and the same removals.
sharded_fixture <- function(batches, removed = integer(), run = NULL) {
  root <- tempfile("shards")
  dir.create(root)
  paths <- file.path(root, sprintf("shard-%d", seq_along(batches)))
  ref <- open_archive(file.path(root, "one"), create = TRUE, writable = TRUE)
  sizes <- integer()
  for (k in seq_along(batches)) {
    a <- open_archive(paths[[k]], create = TRUE, writable = TRUE)
    for (b in batches[[k]]) {
      archive_add(a, b, existing = "add")
      archive_add(ref, b, existing = "add")
    }
    sizes[[k]] <- length(a)
    close(a)
  }
  first <- c(0, cumsum(sizes))
  for (p in removed) {
    k <- findInterval(p - 1, first)
    a <- open_archive(paths[[k]], writable = TRUE)
    archive_remove(a, p - first[[k]])
    close(a)
    archive_remove(ref, p)
  }
  list(root = root, paths = paths, ref = ref, sh = open_shards(paths = paths, run = run))
}

# Every search of the shards against the reference archive.
# An archive's self-join as shards give it: without where its members are
# (which the one archive's pairs keep for duplicate_groups()).
archive_self_join <- function(a, ...) {
  p <- near_duplicates(a, ...)
  attr(p, "members") <- NULL
  p
}

expect_same_searches <- function(fx, q) {
  sh <- fx$sh
  ref <- fx$ref
  for (w in list(within_loose, c(dct = 12), c(mw = 0.3, hstrada = 3000))) {
    expect_identical(near_duplicates(q, sh, within = w), near_duplicates(q, ref, within = w))
    # The one archive's self-join also says where its members are (for
    # duplicate_groups()), which pairs over shards do not.
    expect_identical(near_duplicates(sh, within = w, measures = "rd"),
                     archive_self_join(ref, within = w, measures = "rd"))
    expect_identical(near_duplicates(sh, q, within = w), near_duplicates(ref, q, within = w))
    expect_identical(duplicate_groups(sh, within = w), duplicate_groups(ref, within = w))
  }
  for (by in c("dct", "mw", "rd", "hstrada")) {
    for (k in c(1, 4, 500)) {
      label <- sprintf("nearest by %s, k = %d", by, k)
      expect_identical(nearest_videos(q, sh, k = k, by = by), nearest_videos(q, ref, k = k, by = by),
                       label = label)
      expect_identical(nearest_videos(sh, k = k, by = by, measures = "rd"),
                       nearest_videos(ref, k = k, by = by, measures = "rd"), label = label)
      expect_identical(nearest_videos(sh, q, k = k, by = by), nearest_videos(ref, q, k = k, by = by),
                       label = label)
    }
  }
}

test_that("searches over shards equal those over one archive, with removals, empty and single shards", {
  s <- planted_signatures(90, seed = 11)
  q <- c(s[c(3, 40, 77)], planted_signatures(6, seed = 12))
  cases <- list(
    three = list(batches = list(list(s[1:20], s[21:30]), list(s[31:60]), list(s[61:90])),
                 removed = c(2, 25, 31, 32, 88)),
    empty_middle = list(batches = list(list(s[1:40]), list(), list(s[41:90])), removed = 41),
    one = list(batches = list(list(s[1:50], s[51:90])), removed = c(1, 90)),
    # Every member of a shard removed.
    all_gone = list(batches = list(list(s[1:30]), list(s[31:35]), list(s[36:90])), removed = 31:35)
  )
  for (nm in names(cases)) {
    fx <- sharded_fixture(cases[[nm]]$batches, cases[[nm]]$removed)
    expect_same_searches(fx, q)
    close(fx$ref)
    close(fx$sh)
    unlink(fx$root, recursive = TRUE)
  }
})

test_that("names repeated across shards, and members without names, keep their own positions", {
  s <- planted_signatures(40, seed = 5)
  twins <- s[1:15]
  unnamed <- planted_signatures(12, seed = 6, named = FALSE)
  fx <- sharded_fixture(list(list(s[1:25]), list(twins, unnamed), list(s[26:40])), removed = c(4, 30))
  on.exit(unlink(fx$root, recursive = TRUE))
  expect_same_searches(fx, s[c(1, 9, 33)])
  p <- near_duplicates(fx$sh, within = c(dct = 0))
  # Each twin's exact copy is found across the shards under the same name.
  expect_true(all(c("clip001", "clip015") %in% p$x[p$x == p$y]))
})

test_that("an unnamed collection groups without names, as one archive does", {
  s <- planted_signatures(30, seed = 8, named = FALSE)
  fx <- sharded_fixture(list(list(s[1:10]), list(s[11:30])), removed = 3)
  on.exit(unlink(fx$root, recursive = TRUE))
  g <- duplicate_groups(fx$sh, within = within_loose)
  expect_null(names(g))
  expect_identical(g, duplicate_groups(fx$ref, within = within_loose))
})

test_that("a search reads each shard at the state the object holds, until refreshed", {
  s <- planted_signatures(40, seed = 21)
  fx <- sharded_fixture(list(list(s[1:20]), list(s[21:30])))
  on.exit(unlink(fx$root, recursive = TRUE))
  before <- near_duplicates(fx$sh, within = within_loose)
  w <- open_archive(fx$paths[[1]], writable = TRUE)
  archive_add(w, s[31:40])
  archive_remove(w, 1:5)
  close(w)
  expect_identical(near_duplicates(fx$sh, within = within_loose), before)
  archive_refresh(fx$sh)
  archive_add(fx$ref, s[31:40])
  # The reference's order: shard 1's members (old, then new) before shard 2's.
  ref <- open_archive(file.path(fx$root, "ref2"), create = TRUE, writable = TRUE)
  archive_add(ref, s[c(1:20, 31:40, 21:30)])
  archive_remove(ref, 1:5)
  expect_identical(near_duplicates(fx$sh, within = within_loose), archive_self_join(ref, within = within_loose))
  expect_identical(length(fx$sh), 40L)
})

test_that("a batch is placed by its names' hash: a retry lands where it did and is refused whole", {
  root <- tempfile("shards")
  m <- file.path(root, "c.shards")
  sh <- open_shards(m, paths = c("a", "b", "c"), create = TRUE)
  s <- planted_signatures(60, seed = 31)
  pos <- archive_add(sh, s[1:40])
  # Positions are global in shard order and select the members added.
  expect_identical(sort(pos), 1:40)
  again <- open_shards(m)
  got <- near_duplicates(s[1:40], again, within = c(dct = 0, mw = 0, rd = 0, hstrada = 0))
  expect_identical(got$j[got$x == got$y], pos[match(got$x[got$x == got$y], names(s)[1:40])])
  # Every shard got some: the names hash over all three.
  expect_true(all(summary(again)$live > 0))
  e <- expect_error(archive_add(again, s[35:60]), class = "ferrolune_archive_present")
  expect_setequal(e$names, names(s)[35:40])
  expect_identical(sum(summary(open_shards(m))$live), 40)
  # A second collection of the same shard count places the same names alike.
  other <- open_shards(file.path(root, "d.shards"), paths = c("x", "y", "z"), create = TRUE)
  archive_add(other, s[40:1])
  expect_identical(summary(other)$live, summary(again)$live)
  # Unnamed members go to the shard with the fewest.
  archive_add(other, planted_signatures(5, seed = 32, named = FALSE))
  expect_identical(sum(summary(other)$live), 45)
  unlink(root, recursive = TRUE)
})

test_that("a missing or damaged shard is a classed error naming it", {
  s <- planted_signatures(30, seed = 41)
  fx <- sharded_fixture(list(list(s[1:10]), list(s[11:20]), list(s[21:30])))
  on.exit(unlink(fx$root, recursive = TRUE))
  close(fx$sh)
  moved <- paste0(fx$paths[[2]], "-moved")
  file.rename(fx$paths[[2]], moved)
  e <- expect_error(open_shards(paths = fx$paths), class = "ferrolune_shard_error")
  expect_s3_class(e, "ferrolune_archive_missing")
  expect_identical(e$shard, 2L)
  expect_match(conditionMessage(e), "shard 2 (", fixed = TRUE)
  expect_match(conditionMessage(e), fx$paths[[2]], fixed = TRUE)
  file.rename(moved, fx$paths[[2]])
  # The manifest of a shard overwritten with garbage.
  manifests <- list.files(fx$paths[[3]], pattern = "^MANIFEST", full.names = TRUE)
  for (f in manifests) writeBin(as.raw(rep(7, 64)), f)
  e <- expect_error(open_shards(paths = fx$paths), class = "ferrolune_shard_error")
  expect_identical(e$shard, 3L)
  expect_s3_class(e, "ferrolune_archive_damaged")
  expect_match(conditionMessage(e), fx$paths[[3]], fixed = TRUE)
})

test_that("manifests are read strictly and never replaced by another list", {
  root <- tempfile("shards")
  dir.create(root)
  m <- file.path(root, "c.shards")
  bad <- list(c("nothing here"), c("# ferrolune shards 1"), c("# ferrolune shards 1", "a\tb\tc"))
  for (lines in bad) {
    writeLines(lines, m)
    expect_error(open_shards(m), class = "ferrolune_shard_error")
  }
  unlink(m)
  expect_error(open_shards(file.path(root, "none.shards")), class = "ferrolune_shard_error")
  open_shards(m, paths = c("a", "b"), hosts = c("n1", ""), create = TRUE, run = function(jobs) {
    lapply(jobs, function(j) do.call(j$fun, j$args))
  })
  expect_identical(readLines(m), c("# ferrolune shards 1", "a\tn1", "b\t"))
  expect_error(open_shards(m, paths = c("b", "a"), create = TRUE), class = "ferrolune_shard_error")
  # One directory twice: two shards only on two hosts, through a runner.
  expect_error(open_shards(paths = file.path(root, c("a", "a")), hosts = c("n1", "n2")),
               class = "ferrolune_shard_error")
  expect_identical(list.files(root, all.files = TRUE, no.. = TRUE), c("a", "b", "c.shards"))
  unlink(root, recursive = TRUE)
})

# A runner as a scheduler's would be: each job a call in a fresh R process
# (its arguments and function serialized, nothing shared), with the hosts
# recorded. Pairs across shards of different hosts take the other's members.
test_that("every piece runs elsewhere from its shard's path, generation and query", {
  skip_on_cran()
  seen <- new.env()
  seen$hosts <- character()
  runner <- function(jobs) {
    seen$hosts <- c(seen$hosts, vapply(jobs, `[[`, "", "host"))
    lapply(jobs, function(j) {
      f <- tempfile(fileext = ".rds")
      out <- tempfile(fileext = ".rds")
      saveRDS(list(fun = j$fun, args = j$args), f)
      code <- sprintf("j <- readRDS('%s'); saveRDS(tryCatch(do.call(j$fun, j$args), error = identity), '%s')",
                      f, out)
      system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)))
      readRDS(out)
    })
  }
  s <- planted_signatures(45, seed = 51)
  fx <- sharded_fixture(list(list(s[1:15]), list(s[16:30]), list(s[31:45])), removed = c(5, 20))
  on.exit(unlink(fx$root, recursive = TRUE))
  sh <- open_shards(paths = fx$paths, hosts = c("n1", "n2", "n2"), run = runner)
  q <- s[c(2, 17, 44)]
  expect_identical(near_duplicates(sh, within = within_loose), archive_self_join(fx$ref, within = within_loose))
  expect_identical(duplicate_groups(sh, within = within_loose), duplicate_groups(fx$ref, within = within_loose))
  expect_identical(nearest_videos(q, sh, k = 3), nearest_videos(q, fx$ref, k = 3))
  expect_identical(nearest_videos(sh, k = 2, by = "mw"), nearest_videos(fx$ref, k = 2, by = "mw"))
  expect_setequal(unique(seen$hosts), c("n1", "n2"))
  # A failing job comes back as a classed error naming its shard.
  unlink(fx$paths[[3]], recursive = TRUE)
  e <- expect_error(near_duplicates(q, sh, within = within_loose), class = "ferrolune_shard_error")
  expect_identical(e$shard, 3L)
})

test_that("slurm_runner() needs a Slurm plan, and a piece that fails in its job comes back as its error", {
  fx <- sharded_fixture(list(list(planted_signatures(6, seed = 52))))
  on.exit(unlink(fx$root, recursive = TRUE))
  e <- expect_error(open_shards(paths = fx$paths, hosts = "node1", run = slurm_runner()),
                    class = "ferrolune_worker_error")
  expect_match(conditionMessage(e), "batchtools plan on Slurm")
  # A job's value is the piece's own error (the runner's contract), its
  # call dropped so that it does not carry the piece's arguments back.
  v <- Ferrolune:::shard_task(list(fun = Ferrolune:::shard_job,
                                   args = list(path = file.path(fx$root, "none"), generation = NULL, what = "state")))
  expect_s3_class(v, "ferrolune_archive_missing")
  expect_null(conditionCall(v))
})
