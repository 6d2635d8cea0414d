#' Collections split into shards
#'
#' A collection too large for one disk is kept as several archives, its
#' shards: each an ordinary archive directory ([open_archive()]), which may
#' sit on the local disk of one node of a cluster. `open_shards()` gives one
#' object over them, which the searches take where they take an archive:
#' `near_duplicates(new, shards, within)`, `near_duplicates(shards, within =
#' ...)`, `near_duplicates(shards, new, within)`, `nearest_videos(new,
#' shards)`, `nearest_videos(shards)`, `nearest_videos(shards, new)` and
#' `duplicate_groups(shards, within)` give exactly (to the
#' bit, row for row) what the same search gives over one archive holding
#' the shards' members one shard after the other, with the same members
#' removed. `archive_add(shards, x)` adds a batch.
#'
#' @section Positions and names:
#' Positions are global, in shard order: the members of the first shard
#' keep their positions, those of the second come after the first shard's
#' `length()` (its positions, removed ones included), and so on; `j` (or
#' `i`) of a result is such a position, and `x`, `y` the members' names.
#' Pairs are sorted by `i` then `j`, nearest members by `i` then `rank`
#' with ties going to the lower position (an `mw` of -1 farther than any
#' other value), groups numbered in the order of their first member as in
#' [duplicate_groups()]. A compaction of one shard renumbers the positions
#' of that shard and of every shard after it.
#'
#' @section How a shard is found:
#' A shard is a directory path and, optionally, the host that holds it
#' (`""` where any process that can read the path may read it). The list
#' is given by the caller (`paths =`, `hosts =`) or read from a manifest
#' file: the first line `# ferrolune shards 1`, then one line per shard,
#' its path and host separated by a tab. A relative path is taken from the
#' manifest's directory, so a manifest on a shared file system can name
#' directories beside it, and absolute ones can name each node's local
#' disk (the same path on every node is fine: the host tells them apart).
#' `open_shards(path, paths = , hosts = , create = TRUE)` writes the
#' manifest as the archive writes its own (a temporary file in the same
#' directory, flushed to disk and renamed over it, the directory flushed)
#' and makes the archives that are not there
#' yet; a manifest already there must list the same shards.
#'
#' @section The committed state:
#' `open_shards()` reads each shard's newest committed state and the
#' object keeps it (its generation, `summary(shards)$generation`): every
#' search over the object reads each shard at that state, wherever it runs,
#' whatever is committed meanwhile; [archive_refresh()] moves it to the
#' newest, and an `archive_add()` through the object to the state it
#' committed. A state the writer has removed since (more than one commit
#' later, with no reader holding it) gives an error of class
#' `ferrolune_archive_gone`.
#'
#' @section How a batch is placed:
#' `archive_add(shards, x)` sends each named member to the shard its name
#' hashes to (a hash of the name's UTF-8 bytes, modulo the number of
#' shards; the same on every machine): a batch added again after a failure
#' lands where it did, and as each shard refuses names it holds already
#' (`existing = "refuse"`), names stay unique across the shards. Members
#' without a name go to the shard with the fewest live members. Before
#' anything is written, every shard that gets members is asked whether it
#' holds any of their names, and the whole batch is refused (class
#' `ferrolune_archive_present`) when one does; then each shard's part is
#' one commit of that shard. Adding the parts is not one commit of the
#' collection: when an add fails part way, the error says which shards
#' committed their part, and adding the members not in yet finishes it.
#' Changing the number of shards changes where names hash to, so keep the
#' list of shards fixed once members are in.
#'
#' @section Where the work runs:
#' Every piece of a search is a call `shard_job(path, generation, what,
#' query, args)` of a function of the package that needs only the shard's
#' path, its committed generation and the query (signatures, or another
#' shard's path and generation for the pairs across two shards), and
#' returns a plain R value, so that it can run in another process, on the
#' node that holds the shard. `run` decides where: `NULL` runs every piece
#' in this process (archives kept open by the object, so that their states
#' are held); otherwise a function of one argument, a list of jobs, each
#' `list(shard = , host = , fun = , args = )`, that runs `do.call(fun,
#' args)` for each on `host` (or anywhere when it is `""`) and returns the
#' list of their values in order, a failed job's value being the condition
#' it failed with. A scheduler's runner submits them together and places
#' each on its host. The pairs across two shards on different hosts are
#' found on the first shard's host, with the second shard's live members
#' (fetched by a job on its own host) as the query.
#'
#' What moves: a piece returns only its result (pairs, nearest lists, a
#' shard's group labels and names), except that the pairs across two shards
#' on different hosts need one shard's live members as the query (about
#' the shard's packed bytes, fetched once per search and sent to each
#' shard it is paired with). `duplicate_groups(shards)` holds the pairs found
#' across shards (positions and names, 32 bytes a pair) while it merges
#' them; the groups within each shard are merged where the shard is, as for
#' one archive.
#'
#' A shard that cannot be opened (its directory missing, damaged, of a
#' newer format) gives an error of class `ferrolune_shard_error` (beside
#' the archive's own classes) whose message and fields `shard` and `path`
#' name it.
#'
#' @param path The path of a manifest file, or `NULL` with `paths`.
#' @param paths The shards' directories, in shard order (with a manifest,
#'   only with `create = TRUE`).
#' @param hosts The host of each shard (`""`: any), or `NULL` for none.
#' @param create Write the manifest and make the shards' archives where they
#'   are missing.
#' @param run `NULL` to run every piece in this process, or a function that
#'   runs a list of jobs where their shards are (see above).
#' @return An object of class `ferrolune_shards`.
#' @examples
#' dir <- file.path(tempdir(), "shards-example")
#' sh <- open_shards(file.path(dir, "collection.shards"), paths = c("a", "b", "c"),
#'                   create = TRUE)
#' archive_add(sh, ferrolune_samples())
#' sh
#' near_duplicates(ferrolune_samples()["beach"], sh, within = c(dct = 8))
#' duplicate_groups(sh, within = c(dct = 12, mw = 0.2, rd = 0.2))
#' unlink(dir, recursive = TRUE)
#' @export
open_shards <- function(path = NULL, paths = NULL, hosts = NULL, create = FALSE, run = NULL) {
  manifest <- path
  create <- check_flag(create, "create")
  if (!is.null(run) && !is.function(run)) abort_argument("run", "NULL or a function of a list of jobs", run)
  if (!is.null(manifest) && (is.object(manifest) || !is.character(manifest) || length(manifest) != 1 ||
                             is.na(manifest) || !nzchar(manifest))) {
    abort_argument("path", "NULL or the path of a manifest file (one string)", manifest)
  }
  if (!is.null(paths)) {
    if (is.object(paths) || !is.character(paths) || !length(paths) || anyNA(paths) || !all(nzchar(paths))) {
      abort_argument("paths", "the shards' directories (strings, one or more)", paths)
    }
    if (is.null(hosts)) hosts <- rep("", length(paths))
    if (is.object(hosts) || !is.character(hosts) || length(hosts) != length(paths)) {
      abort_argument("hosts", sprintf("NULL or one host per shard (%d strings)", length(paths)), hosts)
    }
    hosts[is.na(hosts)] <- ""
  } else if (!is.null(hosts)) {
    abort_argument("hosts", "NULL without `paths`", hosts)
  }
  if (is.null(manifest) && is.null(paths)) abort_argument("path", "a manifest file when `paths` is NULL", manifest)
  if (!is.null(manifest)) {
    manifest <- absolute_path(manifest)
    if (!is.null(paths) && !create) abort_argument("create", "TRUE when a manifest is given with `paths`", create)
    if (create && is.null(paths)) abort_argument("paths", "the shards' directories when `create = TRUE`", paths)
    if (!is.null(paths)) write_shard_manifest(manifest, paths, hosts)
    listed <- read_shard_manifest(manifest)
    paths <- listed$path
    hosts <- listed$host
  } else {
    paths <- vapply(paths, absolute_path, "", USE.NAMES = FALSE)
  }
  # One directory on two hosts is two shards only where a runner takes
  # each job to its host.
  twice <- if (is.null(run)) anyDuplicated(paths) else anyDuplicated(paste(paths, hosts))
  if (twice) {
    abort_ferrolune(sprintf("the shard %s is listed twice%s", paths[[twice]],
                            if (is.null(run)) " (the same path on two hosts needs a runner, `run =`)" else ""),
                    c("ferrolune_shard_error", "ferrolune_argument_error"), shard = twice, path = paths[[twice]])
  }
  state <- new.env(parent = emptyenv())
  state$open <- list()
  sh <- structure(list(manifest = manifest, path = paths, host = hosts, run = run, state = state),
                  class = "ferrolune_shards")
  shards_state(sh, seq_along(paths), newest = TRUE, create = create)
  sh
}

is_shards <- function(x) inherits(x, "ferrolune_shards")

shard_manifest_header <- "# ferrolune shards 1"

read_shard_manifest <- function(file) {
  fail <- function(why) {
    abort_ferrolune(sprintf("cannot read the shards' manifest %s: %s", file, why),
                    c("ferrolune_shard_error", "ferrolune_file_error"), path = file)
  }
  lines <- tryCatch(readLines(file, warn = FALSE, encoding = "UTF-8"),
                    error = function(e) fail("no such file, or not readable"),
                    warning = function(w) fail(conditionMessage(w)))
  if (!length(lines) || lines[[1]] != shard_manifest_header) {
    fail(sprintf("its first line is not \"%s\"", shard_manifest_header))
  }
  lines <- lines[-1]
  lines <- lines[nzchar(lines)]
  if (!length(lines)) fail("it lists no shard")
  fields <- strsplit(lines, "\t", fixed = TRUE)
  bad <- which(lengths(fields) < 1 | lengths(fields) > 2 | !nzchar(vapply(fields, `[`, "", 1)))
  if (length(bad)) fail(sprintf("line %d is not a path and a host separated by a tab", bad[[1]] + 1))
  path <- vapply(fields, `[`, "", 1)
  host <- vapply(fields, function(f) if (length(f) == 2) f[[2]] else "", "")
  relative <- !grepl("^(/|\\\\|[A-Za-z]:)", path)
  path[relative] <- file.path(dirname(file), path[relative])
  list(path = path, host = host)
}

# The manifest written whole under a temporary name in its directory and
# renamed over the old one; one already there must list the same shards.
write_shard_manifest <- function(file, paths, hosts) {
  if (any(grepl("[\t\n\r]", c(paths, hosts)))) {
    abort_argument("paths", "paths and hosts without tabs or line breaks", paths)
  }
  text <- c(shard_manifest_header, paste(paths, hosts, sep = "\t"))
  if (file.exists(file)) {
    old <- read_shard_manifest(file)
    relative <- !grepl("^(/|\\\\|[A-Za-z]:)", paths)
    want <- ifelse(relative, file.path(dirname(file), paths), paths)
    if (!identical(old$path, want) || !identical(old$host, unname(hosts))) {
      abort_ferrolune(sprintf("the shards' manifest %s lists other shards than those given", file),
                      c("ferrolune_shard_error", "ferrolune_archive_present"), path = file)
    }
    return(invisible(file))
  }
  dir.create(dirname(file), recursive = TRUE, showWarnings = FALSE)
  body <- paste0(paste(enc2utf8(text), collapse = "\n"), "\n")
  Encoding(body) <- "bytes"
  res <- .Call(FerroluneWriteFileAtomic, enc2native(dirname(file)), enc2native(basename(file)), body)
  if (inherits(res, "ferrolune_archive_failure")) {
    abort_ferrolune(sprintf("cannot write the shards' manifest %s: %s", file, res$message),
                    c("ferrolune_shard_error", "ferrolune_write_error"), path = file)
  }
  invisible(file)
}

# ---------------------------------------------------------------------------
# The pieces: each a function of the shard's path, its generation and the
# query, run where the shard is.

# shard_job(path, generation, what, query, args): one piece, in any process
# that can read the shard. `generation` is the committed state to read
# (NULL: the newest); `what` the piece ("state", "create", "members",
# "present", "add", "near", "nearest", "labels"); `query` signatures, names,
# or another shard (shard_ref()); `args` the search's other arguments.
shard_job <- function(path, generation, what, query = NULL, args = list()) {
  if (what %in% c("create", "add")) return(shard_write(path, what, query, args))
  a <- open_archive(path, generation = generation)
  others <- list()
  on.exit({
    close(a)
    for (b in others) close(b)
  })
  shard_piece(a, what, query, args, open_other = function(q) {
    b <- open_archive(q$path, generation = q$generation)
    others[[length(others) + 1]] <<- b
    b
  })
}

# Another shard as a query: opened where the piece runs.
shard_ref <- function(path, generation) {
  structure(list(path = path, generation = generation), class = "ferrolune_shard_ref")
}

# A shard made where it is missing (one there is only read), or added to
# (its writer's lock taken at once: a shard another process writes is
# ferrolune_archive_locked).
shard_write <- function(path, what, query, args) {
  a <- if (what == "create") {
    tryCatch(open_archive(path), ferrolune_archive_missing = function(e) {
      open_archive(path, create = TRUE, writable = TRUE)
    })
  } else {
    open_archive(path, create = TRUE, writable = TRUE)
  }
  on.exit(close(a))
  pos <- if (what == "add") archive_add(a, query, existing = args$existing) else integer()
  c(shard_info(a), list(added = pos))
}

shard_info <- function(a) {
  i <- archive_info(a)
  list(generation = i$generation, positions = i$positions, live = i$live)
}

# One piece over the open archive `a`.
shard_piece <- function(a, what, query, args, open_other) {
  switch(what,
    state = shard_info(a),
    members = {
      live <- which(!archive_removed(a))
      list(set = a[live], positions = live)
    },
    present = {
      nm <- names(a)
      unique(query[query %in% nm[!is.na(nm)]])
    },
    near = {
      # query NULL: the pairs within the shard; a set: query (x) against
      # the shard (y); with args$rows, the shard's rows against query.
      if (isTRUE(args$rows)) {
        q <- if (inherits(query, "ferrolune_shard_ref")) open_other(query) else query
        near_duplicates(a, q, within = args$within, measures = args$measures, threads = args$threads,
                        method = args$method, max_pairs = args$max_pairs)
      } else if (is.null(query)) {
        near_duplicates(a, within = args$within, measures = args$measures, threads = args$threads,
                        method = args$method, max_pairs = args$max_pairs)
      } else {
        near_duplicates(query, a, within = args$within, measures = args$measures, threads = args$threads,
                        method = args$method, max_pairs = args$max_pairs)
      }
    },
    nearest = {
      # As "near": query against the shard, or the shard's rows against
      # query (NULL: its own members).
      if (isTRUE(args$rows)) {
        q <- if (inherits(query, "ferrolune_shard_ref")) open_other(query) else query
        nearest_videos(a, q, k = args$k, by = args$by, measures = args$measures, threads = args$threads,
                       method = args$method)
      } else {
        nearest_videos(query, a, k = args$k, by = args$by, measures = args$measures, threads = args$threads,
                       method = args$method)
      }
    },
    labels = {
      g <- duplicate_groups(a, within = args$within, threads = args$threads)
      list(groups = unclass(unname(g)), live = which(!archive_removed(a)), names = names(a),
           positions = length(a))
    },
    abort_argument("what", "a piece of a sharded search", what))
}

# ---------------------------------------------------------------------------
# Running pieces: each job list(shard, host, fun, args), run by the object's
# runner (or here); a failed job raised again naming its shard.

shards_run <- function(sh, jobs) {
  if (!length(jobs)) return(list())
  out <- if (is.null(sh$run)) {
    lapply(jobs, function(j) tryCatch(local_job(sh, j), error = identity))
  } else {
    tryCatch(sh$run(jobs), error = function(e) {
      abort_ferrolune(sprintf("the shards' runner failed, so the search has no result: %s", conditionMessage(e)),
                      "ferrolune_worker_error", parent = e)
    })
  }
  if (!is.list(out) || is.object(out) || length(out) != length(jobs)) {
    abort_ferrolune(sprintf("the shards' runner returned %s for %d jobs (one value per job is due)",
                            show_value(out), length(jobs)), "ferrolune_worker_error")
  }
  for (k in seq_along(out)) {
    e <- out[[k]]
    if (inherits(e, "error")) shard_failed(sh, jobs[[k]]$shard, e)
    if (!piece_ok(jobs[[k]]$args$what, e)) {
      abort_ferrolune(sprintf("the shards' runner returned %s for a job of shard %d, which is no result of one",
                              show_value(e), jobs[[k]]$shard), c("ferrolune_shard_error", "ferrolune_worker_error"),
                      shard = jobs[[k]]$shard, path = sh$path[[jobs[[k]]$shard]])
    }
  }
  out
}

# Whether a runner's value has the form of the piece's result.
piece_ok <- function(what, v) {
  count <- function(x) is.numeric(x) && length(x) == 1 && !is.na(x) && x >= 0
  switch(what,
         state = , create = , add = is.list(v) && count(v$generation) && count(v$positions) && count(v$live),
         members = is.list(v) && inherits(v$set, "ferrolune_set") && is.numeric(v$positions),
         present = is.character(v) || is.null(v),
         near = , nearest = is.data.frame(v) && is.integer(v$i) && is.integer(v$j),
         labels = is.list(v) && is.integer(v$groups) && is.numeric(v$live) && count(v$positions),
         FALSE)
}

shard_failed <- function(sh, k, e) {
  if (inherits(e, "ferrolune_too_many_pairs")) stop(e)
  own <- setdiff(class(e), c("ferrolune_error", "error", "condition", "ferrolune_shard_error"))
  if (!inherits(e, "ferrolune_error")) own <- c(own, "ferrolune_worker_error")
  abort_ferrolune(sprintf("shard %d (%s%s): %s", k, sh$path[[k]],
                          if (nzchar(sh$host[[k]])) paste0(" on ", sh$host[[k]]) else "",
                          conditionMessage(e)),
                  c("ferrolune_shard_error", own), shard = k, path = sh$path[[k]], parent = e)
}

# A job of shard k, with the shard's path and generation.
shard_call <- function(sh, k, what, query = NULL, args = list(), generation = sh$state$generation[[k]]) {
  list(shard = k, host = sh$host[[k]], fun = shard_job,
       args = list(path = sh$path[[k]], generation = generation, what = what, query = query, args = args))
}

# A job run here: the archive the object keeps open at its generation.
local_job <- function(sh, job) {
  a <- job$args
  if (a$what %in% c("create", "add")) {
    res <- do.call(shard_job, a)
    return(res)
  }
  arch <- local_archive(sh, job$shard, a$generation)
  shard_piece(arch, a$what, a$query, a$args, open_other = function(q) {
    k <- match(q$path, sh$path)
    if (is.na(k)) open_archive(q$path, generation = q$generation) else local_archive(sh, k, q$generation)
  })
}

local_archive <- function(sh, k, generation) {
  key <- paste(k, generation)
  a <- sh$state$open[[key]]
  if (is.null(a) || isTRUE(a$state$closed)) {
    a <- open_archive(sh$path[[k]], generation = generation)
    # The older state of this shard is let go.
    old <- names(sh$state$open)[sub(" .*", "", names(sh$state$open)) == k]
    for (o in old) close(sh$state$open[[o]])
    sh$state$open[old] <- NULL
    sh$state$open[[key]] <- a
  }
  a
}

# The committed state of shards `which`: the newest (newest = TRUE) or the
# one held, read where each shard is.
shards_state <- function(sh, which, newest = FALSE, create = FALSE) {
  s <- sh$state
  if (is.null(s$generation)) {
    n <- length(sh$path)
    s$generation <- rep(NA_real_, n)
    s$positions <- rep(NA_real_, n)
    s$live <- rep(NA_real_, n)
  }
  jobs <- lapply(which, function(k) {
    if (create) shard_call(sh, k, "create") else shard_call(sh, k, "state", generation = if (newest) NULL else s$generation[[k]])
  })
  if (newest && is.null(sh$run)) {
    old <- names(s$open)[sub(" .*", "", names(s$open)) %in% which]
    for (o in old) close(s$open[[o]])
    s$open[old] <- NULL
  }
  res <- shards_run(sh, jobs)
  for (m in seq_along(which)) shard_update(sh, which[[m]], res[[m]])
  invisible(sh)
}

shard_update <- function(sh, k, info) {
  sh$state$generation[[k]] <- info$generation
  sh$state$positions[[k]] <- info$positions
  sh$state$live[[k]] <- info$live
}

# The first global position of each shard, less one.
shard_offsets <- function(sh) {
  p <- sh$state$positions
  c(0, cumsum(p))[seq_along(p)]
}

# ---------------------------------------------------------------------------
# Methods.

#' @export
print.ferrolune_shards <- function(x, ...) {
  s <- x$state
  cat(sprintf("<ferrolune_shards: %d shard%s, %s signatures%s>\n", length(x$path),
              if (length(x$path) == 1) "" else "s", format_count(sum(s$live)),
              if (sum(s$positions) > sum(s$live)) sprintf(" (%s removed)", format_count(sum(s$positions - s$live))) else ""))
  for (k in seq_along(x$path)) {
    cat(sprintf("  %d: %s%s, %s signatures, commit %s\n", k, x$path[[k]],
                if (nzchar(x$host[[k]])) paste0(" on ", x$host[[k]]) else "", format_count(s$live[[k]]),
                format(s$generation[[k]], scientific = FALSE)))
  }
  invisible(x)
}

#' @export
summary.ferrolune_shards <- function(object, ...) {
  s <- object$state
  data.frame(path = object$path, host = object$host, generation = s$generation, positions = s$positions,
             live = s$live, first = shard_offsets(object) + 1)
}

#' @export
length.ferrolune_shards <- function(x) as.integer(sum(x$state$positions))

#' @export
close.ferrolune_shards <- function(con, ...) {
  for (a in con$state$open) close(a)
  con$state$open <- list()
  invisible(NULL)
}

shards_refresh <- function(sh) {
  shards_state(sh, seq_along(sh$path), newest = TRUE)
  invisible(sh)
}

# ---------------------------------------------------------------------------
# Adding a batch.

# The shard of each name: a polynomial hash of its UTF-8 bytes modulo a
# prime below 2^31 (exact in doubles), then modulo the number of shards.
shard_of_names <- function(nm, n) {
  bytes <- lapply(enc2utf8(nm), function(s) as.integer(charToRaw(s)))
  len <- lengths(bytes)
  h <- rep(0, length(nm))
  p <- 2147483647
  for (b in seq_len(max(0L, len))) {
    on <- which(len >= b)
    h[on] <- (h[on] * 257 + vapply(bytes[on], `[[`, 0L, b) + 1) %% p
  }
  as.integer(h %% n) + 1L
}

# A set added to the shards (archive_add() checked its arguments).
shards_add <- function(sh, x, existing) {
  n <- length(sh$path)
  nm <- names(x)
  to <- rep(which.min(sh$state$live), length(x))
  if (!is.null(nm)) to[!is.na(nm)] <- shard_of_names(nm[!is.na(nm)], n)
  targets <- sort(unique(to))
  if (existing == "refuse" && !is.null(nm)) {
    jobs <- lapply(targets, function(k) shard_call(sh, k, "present", query = nm[to == k & !is.na(nm)],
                                                   generation = NULL))
    present <- unlist(shards_run(sh, jobs))
    if (length(present)) {
      abort_ferrolune(sprintf("%s of the batch's names %s in the shards already (nothing was added): %s",
                              format_count(length(present)), if (length(present) == 1) "is" else "are",
                              paste(encodeString(utils::head(present, 5), quote = "\""), collapse = ", ")),
                      c("ferrolune_archive_present", "ferrolune_archive_error"), names = present)
    }
  }
  added <- rep(NA_integer_, length(x))
  done <- integer()
  for (k in targets) {
    part <- which(to == k)
    res <- tryCatch(shards_run(sh, list(shard_call(sh, k, "add", query = x[part],
                                                   args = list(existing = existing), generation = NULL))),
                    error = function(e) {
                      abort_ferrolune(sprintf("%s%s", conditionMessage(e),
                                              if (length(done)) sprintf(" (shards %s committed their part)",
                                                                        paste(done, collapse = ", ")) else
                                                " (no shard committed its part)"),
                                      setdiff(class(e), c("ferrolune_error", "error", "condition")),
                                      committed = done, parent = e)
                    })[[1]]
    shard_update(sh, k, res)
    done <- c(done, k)
    added[part] <- as.integer(res$added)
  }
  # Positions global in shard order.
  off <- shard_offsets(sh)
  invisible(as.integer(added + off[to]))
}

# ---------------------------------------------------------------------------
# The searches over the shards, merged.

shards_near_duplicates <- function(x, y, within, measures, threads, method, max_pairs) {
  a <- near_duplicates_args(within, measures, threads, method, max_pairs)
  args <- list(within = within, measures = measures, threads = a$threads, method = method,
               max_pairs = a$max_pairs)
  if (is_shards(x) && is_shards(y)) abort_argument("y", "signatures when `x` is shards", y)
  sh <- if (is_shards(x)) x else y
  off <- shard_offsets(sh)
  n <- length(sh$path)
  if (is_shards(y)) {
    # The query against each shard: j global.
    q <- check_set_arg(x, "x")
    parts <- shards_run(sh, lapply(seq_len(n), function(k) shard_call(sh, k, "near", query = q, args = args)))
    for (k in seq_len(n)) parts[[k]]$j <- parts[[k]]$j + as.integer(off[[k]])
  } else if (!is.null(y)) {
    q <- check_set_arg(y, "y")
    args$rows <- TRUE
    parts <- shards_run(sh, lapply(seq_len(n), function(k) shard_call(sh, k, "near", query = q, args = args)))
    for (k in seq_len(n)) parts[[k]]$i <- parts[[k]]$i + as.integer(off[[k]])
  } else {
    within_parts <- shards_run(sh, lapply(seq_len(n), function(k) shard_call(sh, k, "near", args = args)))
    for (k in seq_len(n)) {
      within_parts[[k]]$i <- within_parts[[k]]$i + as.integer(off[[k]])
      within_parts[[k]]$j <- within_parts[[k]]$j + as.integer(off[[k]])
    }
    cross <- shards_cross(sh, args)
    parts <- c(within_parts, cross)
  }
  found <- sum(vapply(parts, nrow, 0L))
  if (found > a$max_pairs) too_many_pairs(found, a$max_pairs)
  merge_pairs(parts)
}

# The pairs between every two shards a < b: shard a's rows against shard
# b, on a's host.
shards_cross <- function(sh, args) {
  n <- length(sh$path)
  ab <- which(upper.tri(diag(n)), arr.ind = TRUE)
  shards_between(sh, ab[order(ab[, 1], ab[, 2]), , drop = FALSE], "near", args)
}

# Piece `what` of shard a's rows against shard b, for each row (a, b) of
# `ab`, on a's host: b opened there when the two share a host (or all run
# here), else b's live members fetched from b's host as the query. Rows i
# and j global.
shards_between <- function(sh, ab, what, args) {
  if (!nrow(ab)) return(list())
  off <- shard_offsets(sh)
  remote <- !is.null(sh$run) & sh$host[ab[, 1]] != sh$host[ab[, 2]]
  fetch <- sort(unique(ab[remote, 2]))
  members <- list()
  if (length(fetch)) {
    got <- shards_run(sh, lapply(fetch, function(k) shard_call(sh, k, "members")))
    members[fetch] <- got
  }
  args$rows <- TRUE
  jobs <- lapply(seq_len(nrow(ab)), function(r) {
    a <- ab[r, 1]
    b <- ab[r, 2]
    q <- if (remote[[r]]) members[[b]]$set else shard_ref(sh$path[[b]], sh$state$generation[[b]])
    shard_call(sh, a, what, query = q, args = args)
  })
  parts <- shards_run(sh, jobs)
  for (r in seq_along(parts)) {
    a <- ab[r, 1]
    b <- ab[r, 2]
    j <- parts[[r]]$j
    if (remote[[r]]) j <- as.integer(members[[b]]$positions[j])
    parts[[r]]$i <- parts[[r]]$i + as.integer(off[[a]])
    parts[[r]]$j <- j + as.integer(off[[b]])
  }
  parts
}

# The columns of the pieces' frames, each bound in order (empty as the
# first piece's when none has rows).
bind_columns <- function(parts) {
  cols <- names(parts[[1]])
  out <- lapply(cols, function(cn) unlist(lapply(parts, `[[`, cn), use.names = FALSE))
  names(out) <- cols
  for (cn in cols) if (is.null(out[[cn]])) out[[cn]] <- parts[[1]][[cn]]
  out
}

# Pair frames of the pieces, bound and sorted by i then j.
merge_pairs <- function(parts) {
  first <- parts[[1]]
  out <- bind_columns(parts)
  o <- order(out$i, out$j, method = "radix")
  out <- lapply(out, `[`, o)
  new_pairs(new_frame(out), within = attr(first, "within"))
}

shards_nearest_videos <- function(x, y, k, by, measures, threads, method) {
  if (is_shards(x) && is_shards(y)) abort_argument("y", "NULL or signatures when `x` is shards", y)
  a <- nearest_args(k, by, measures, threads, method)
  args <- list(k = a$k, by = by, measures = measures, threads = a$threads, method = method)
  sh <- if (is_shards(y)) y else x
  n <- length(sh$path)
  off <- shard_offsets(sh)
  if (is_shards(y)) {
    # The query's nearest in each shard, merged.
    q <- check_set_arg(x, "x")
    parts <- shards_run(sh, lapply(seq_len(n), function(s) shard_call(sh, s, "nearest", query = q, args = args)))
    for (s in seq_len(n)) parts[[s]]$j <- parts[[s]]$j + as.integer(off[[s]])
  } else {
    # Each shard's rows against a query, or against every shard (its own
    # members, and each other shard's), merged.
    q <- if (is.null(y)) NULL else check_set_arg(y, "y")
    args$rows <- TRUE
    parts <- shards_run(sh, lapply(seq_len(n), function(s) shard_call(sh, s, "nearest", query = q, args = args)))
    for (s in seq_len(n)) parts[[s]]$i <- parts[[s]]$i + as.integer(off[[s]])
    if (is.null(y)) {
      for (s in seq_len(n)) parts[[s]]$j <- parts[[s]]$j + as.integer(off[[s]])
      ab <- which(row(diag(n)) != col(diag(n)), arr.ind = TRUE)
      parts <- c(parts, shards_between(sh, ab[order(ab[, 1], ab[, 2]), , drop = FALSE], "nearest", args))
    }
  }
  bind_nearest(parts, by, a$k)
}

# Nearest lists of the pieces, bound and cut to the k nearest of each row:
# nearest first, ties to the lower position, an mw of -1 after all.
bind_nearest <- function(parts, by, k) {
  out <- bind_columns(parts)
  key <- out[[by]]
  if (by == "mw") key[key == -1] <- Inf
  o <- order(out$i, key, out$j, method = "radix")
  out <- lapply(out, `[`, o)
  rank <- sequence(rle(out$i)$lengths)
  keep <- rank <= k
  out <- lapply(out, `[`, keep)
  out$rank <- as.integer(rank[keep])
  new_frame(out)
}

shards_duplicate_groups <- function(x, within, threads) {
  limits <- check_within(within)
  threads <- check_threads(threads)
  sh <- x
  n <- length(sh$path)
  args <- list(within = within, threads = threads)
  parts <- shards_run(sh, lapply(seq_len(n), function(k) shard_call(sh, k, "labels", args = args)))
  # Live members numbered 1.. across the shards, in shard order; a group's
  # label is the number of its first member.
  live_off <- c(0, cumsum(vapply(parts, function(p) length(p$live), 0)))
  base <- unlist(lapply(seq_len(n), function(k) {
    g <- parts[[k]]$groups
    as.integer(live_off[[k]] + match(seq_len(max(0L, g)), g)[g])
  }), use.names = FALSE)
  if (is.null(base)) base <- integer()
  # Pairs across shards join their groups.
  cross <- shards_cross(sh, list(within = within, measures = character(), threads = threads, method = "auto",
                                 max_pairs = Inf))
  off <- shard_offsets(sh)
  global_live <- unlist(lapply(seq_len(n), function(k) parts[[k]]$live + off[[k]]), use.names = FALSE)
  if (length(cross)) {
    i <- unlist(lapply(cross, `[[`, "i"), use.names = FALSE)
    j <- unlist(lapply(cross, `[[`, "j"), use.names = FALSE)
    if (length(i)) base <- .Call(FerroluneUnionLabels, base, match(i, global_live), match(j, global_live))
  }
  groups <- match(base, unique(base))
  nm <- unlist(lapply(parts, function(p) if (is.null(p$names)) rep(NA_character_, p$positions) else p$names),
               use.names = FALSE)
  live_names <- unlist(lapply(seq_len(n), function(k) {
    p <- parts[[k]]
    if (is.null(p$names)) rep(NA_character_, length(p$live)) else p$names[p$live]
  }), use.names = FALSE)
  if (!is.null(nm) && !all(is.na(nm))) names(groups) <- live_names
  new_groups(groups)
}
