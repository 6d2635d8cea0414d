# A collection in three shards, each on one node's local disk: the same
# path, STATE/scratch/collection, on every node, so that only where a piece
# runs decides which shard it reads. Through slurm_runner() every piece is
# a job on the node that holds its shard, and the merged results are those
# of one archive holding the shards' members one shard after the other. A
# shard whose node is gone fails the search with a classed error.

x <- generated_collection(150000, seed = 23)
within <- c(dct = 6, mw = 0.2)
hosts <- c("node1", "node2", "node3")
q <- x[seq(3, length(x), by = 30)]

# The runner, keeping what each of its rounds did: the host each job asked
# for, the node that returned its value, the jobs submitted.
rounds <- new.env()
rounds$log <- list()
logging_runner <- function() {
  run <- slurm_runner()
  function(jobs) {
    v <- run(jobs)
    d <- dispatch()
    rounds$log[[length(rounds$log) + 1]] <- list(hosts = vapply(jobs, `[[`, "", "host"), nodes = d$tile_nodes,
                                                 jobs = d$jobs)
    v
  }
}
# What the rounds since `from` did, for the report; each job ran on its host.
expect_rounds_placed <- function(from, what) {
  log <- rounds$log[-seq_len(from)]
  expect_gte(length(log), 1L)
  for (r in log) expect_identical(r$nodes, r$hosts, label = paste(what, ": the nodes that ran the jobs"))
  nodes <- unique(unlist(lapply(log, `[[`, "nodes")))
  cat(sprintf("slurm: shards %s: %d jobs on %d nodes, identical\n", what,
              sum(vapply(log, `[[`, 0L, "jobs")), length(nodes)),
      file = file.path(shared, "dispatch.txt"), append = TRUE)
  nodes
}

manifest <- file.path(shared, "shards", "collection.shards")
local_path <- file.path(slurm_state, "scratch", "collection")
node_disk <- function(h) file.path(slurm_state, "nodes", h, "scratch", "collection")
unlink(c(dirname(manifest), file.path(shared, "shards-one"), vapply(hosts, node_disk, "")), recursive = TRUE)

test_that("shards on three nodes' disks: every piece runs where its shard is, the searches equal one archive's", {
  with_slurm_plan(resources = list(threads = 2L), {
    sh <- open_shards(manifest, paths = rep(local_path, 3), hosts = hosts, create = TRUE, run = logging_runner())
    pos <- archive_add(sh, x)
    # Each shard is on its node's disk, none on the login node's.
    expect_true(all(file.exists(vapply(hosts, node_disk, ""))))
    expect_false(file.exists(local_path))
    expect_true(all(summary(sh)$live > 40000))
    expect_identical(sort(pos), seq_along(x))
    # The one archive: the members in the order of their global positions.
    one <- open_archive(file.path(shared, "shards-one"), create = TRUE, writable = TRUE)
    on.exit(close(one), add = TRUE)
    archive_add(one, x[order(pos)])
    searches <- list(
      range = function(a) near_duplicates(q, a, within = within, threads = 2),
      nearest = function(a) nearest_videos(q, a, k = 3, threads = 2),
      groups = function(a) duplicate_groups(a, within, threads = 2))
    for (what in names(searches)) {
      f <- searches[[what]]
      want <- f(one)
      from <- length(rounds$log)
      expect_identical(f(sh), want, label = paste("shards", what))
      expect_identical(sort(expect_rounds_placed(from, what)), hosts)
    }
    # The searches met members of every shard: pairs across shards too.
    g <- duplicate_groups(one, within)
    expect_gt(length(unique(g[duplicated(g)])), 1000)
  })
})

test_that("a shard whose node is gone: a classed error once its job has waited the bound, nothing left behind", {
  with_slurm_plan(resources = list(threads = 2L), {
    sh <- open_shards(manifest, run = logging_runner())
    want <- near_duplicates(q, sh, within = within, threads = 2)
    cluster("kill", "node3")
    # The controller marks it down (SlurmdTimeout = 10 s).
    down <- FALSE
    for (t in 1:120) {
      state <- system2("sinfo", c("-h", "-n", "node3", "-o", "%T"), stdout = TRUE)
      if (any(grepl("down", state))) {
        down <- TRUE
        break
      }
      Sys.sleep(0.5)
    }
    expect_true(down)
    old <- options(ferrolune.scheduler_wait = 15)
    e <- tryCatch(near_duplicates(q, sh, within = within, threads = 2), error = identity)
    options(old)
    expect_s3_class(e, c("ferrolune_worker_error", "ferrolune_error"))
    expect_match(conditionMessage(e), "on node3, the node it must run on")
    expect_match(conditionMessage(e), "ReqNodeNotAvail")
    expect_match(conditionMessage(e), "ferrolune.scheduler_wait")
    expect_no_registry()
    expect_identical(tasks_in("PD,R"), character())
    cluster("start", "node3")
    expect_identical(attr(cluster("wait-idle", "90"), "status"), NULL)
    # The node back, its shard is there again.
    expect_identical(near_duplicates(q, sh, within = within, threads = 2), want)
    cat("failure: a shard's node killed: a classed error after the 15 s bound; after its restart identical\n",
        file = file.path(shared, "failures.txt"), append = TRUE)
  })
})
