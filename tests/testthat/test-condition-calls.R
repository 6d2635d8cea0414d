# Every error the package raises names, as its call, the package's function
# the user called: the exported function or the S3 method, whether the error
# came from the R side, from a helper that checks for its caller, or from the
# C++ side after it unwound.

calls_fixture <- function() {
  s <- ferrolune_samples()
  set <- signature_set(s[1:4])
  d <- unclass(set)
  d$hstrada_len[1] <- d$hstrada_len[1] + 7L
  dir <- tempfile("calls")
  a <- open_archive(dir, create = TRUE, writable = TRUE)
  archive_add(a, set)
  close(a)
  bad_file <- text_file(c("dct\tmw\trd\thstrada", "zz\t1\t2\t3"))
  list(s = s, set = set, damaged = structure(d, class = "ferrolune_set"),
       ro = open_archive(dir), bad_file = bad_file)
}

# The function each case must name, and a call that fails in it (`where`
# says which side raises it).
call_cases <- list(
  list("archive_add", quote(archive_add(ro, set)), where = "C++, read-only archive"),
  list("archive_add", quote(archive_add(ro, bad_file)), where = "read_signatures() inside"),
  list("archive_compact", quote(archive_compact(1)), where = "R"),
  list("archive_refresh", quote(archive_refresh("a")), where = "R"),
  list("archive_remove", quote(archive_remove(ro, 1)), where = "C++"),
  list("archive_repair", quote(archive_repair(ro)), where = "C++, read-only archive"),
  list("archive_verify", quote(archive_verify(NULL)), where = "R"),
  list("cluster_video_distances", quote(cluster_video_distances(1, set)), where = "R"),
  list("duplicate_groups", quote(duplicate_groups(set, within = "a")), where = "R"),
  list("ferrolune_threads", quote(local({
    old <- options(ferrolune.threads = 0)
    on.exit(options(old))
    ferrolune_threads()
  })), where = "R, the option"),
  list("near_duplicates", quote(near_duplicates(set)), where = "R"),
  list("near_duplicates", quote(near_duplicates(damaged, within = c(dct = 64, hstrada = 0.9))), where = "C++"),
  list("nearest_videos", quote(nearest_videos(set, k = -1)), where = "R"),
  list("open_archive", quote(open_archive(tempfile("none"))), where = "C++"),
  list("archive_open", quote(archive_open(tempfile("none"))), where = "C++"),
  list("open_shards", quote(open_shards(paths = tempfile("none"))), where = "C++, a shard missing"),
  list("read_signatures", quote(read_signatures(bad_file)), where = "parse error"),
  list("read_signatures_db", quote(read_signatures_db(1, "t")), where = "R"),
  list("serve_archive", quote(serve_archive(ro, port = -1)), where = "R"),
  list("signature_set", quote(signature_set(list(s[[1]], list(dct = 1)))), where = "C++, member error"),
  list("slurm_runner", quote(slurm_runner(resources = 1)), where = "R"),
  list("video_dist", quote(video_dist(set, threads = 0)), where = "R"),
  list("video_distance", quote(video_distance(list(), s[[1]])), where = "C++, unclassed"),
  list("video_distances", quote(video_distances(damaged, set)), where = "C++"),
  list("video_distances", quote(video_distances(damaged, ro)), where = "C++, an archive"),
  list("write_signatures", quote(write_signatures(set, file.path(tempfile(), "no", "dir.tsv"))), where = "C++"),
  list("write_signatures_db", quote(write_signatures_db(set, 1, "t")), where = "R"),
  list("[.ferrolune_set", quote(set[99]), where = "method"),
  list("[[.ferrolune_set", quote(set[[99]]), where = "method"),
  list("c.ferrolune_set", quote(c(set, list(dct = 1))), where = "method, C++"),
  list("[.ferrolune_archive", quote(ro[99]), where = "method")
)

test_that("each exported function and method names itself as the call of its errors", {
  fx <- calls_fixture()
  on.exit(close(fx$ro))
  env <- list2env(fx, parent = globalenv())
  for (case in call_cases) {
    e <- tryCatch({ eval(case[[2]], env); NULL }, error = function(e) e)
    label <- sprintf("%s (%s)", deparse(case[[2]]), case$where)
    expect_true(inherits(e, "error"), label = label)
    if (!inherits(e, "error")) next
    expect_true(inherits(e, "ferrolune_error") || case[[1]] == "video_distance", label = label)
    expect_identical(conditionCall(e)[[1]], as.name(case[[1]]), label = label)
  }
  # Every export is in the table, but the one that takes no argument.
  named <- vapply(call_cases, `[[`, "", 1)
  expect_setequal(setdiff(getNamespaceExports("Ferrolune"), named), "ferrolune_samples")
})

test_that("the call is the one the user wrote, not a wrapper's or a helper's", {
  fx <- calls_fixture()
  on.exit(close(fx$ro))
  set <- fx$set
  mine <- function(x) near_duplicates(x, within = c(dct = -1))
  e <- caught(mine(set))
  expect_identical(conditionCall(e), quote(near_duplicates(x, within = c(dct = -1))))
  e <- caught(lapply(1, function(i) Ferrolune::nearest_videos(set, k = -i)))
  expect_identical(conditionCall(e)[[1]], quote(Ferrolune::nearest_videos))
  # A function value called through do.call() is shown under its name.
  e <- caught(do.call(video_distance, list(list(), fx$s[[1]])))
  expect_identical(conditionCall(e)[[1]], as.name("video_distance"))
  # The message prints with it, as R's own errors do.
  expect_match(paste(capture.output(print(caught(near_duplicates(set)))), collapse = "\n"),
               "<.*in near_duplicates\\(set\\): `within` is missing", fixed = FALSE)
})

test_that("an error raised on a plan's worker is given the call where it is raised again", {
  skip_on_cran()
  skip_if_not_installed("future")
  # The search's tile raises, but only on a worker (a process other than
  # this one), where no function of ours was called by the user.
  ns <- asNamespace("Ferrolune")
  suppressMessages(trace("near_duplicates_tile", where = ns, print = FALSE, bquote(
    if (!identical(Sys.getpid(), .(Sys.getpid())))
      Ferrolune:::abort_ferrolune("raised on a worker", "ferrolune_test_error"))))
  on.exit(suppressMessages(untrace("near_duplicates_tile", where = ns)), add = TRUE)
  oplan <- future::plan(future::multisession, workers = 2, rscript_libs = .libPaths())
  on.exit(future::plan(oplan), add = TRUE)
  old_tiles <- options(ferrolune.search_tiles = 2)
  on.exit(options(old_tiles), add = TRUE)
  set <- signature_set(ferrolune_samples())
  e <- caught(near_duplicates(set, within = c(dct = 10)))
  expect_s3_class(e, "ferrolune_test_error")
  expect_identical(conditionMessage(e), "raised on a worker")
  expect_identical(conditionCall(e), quote(near_duplicates(set, within = c(dct = 10))))
})
