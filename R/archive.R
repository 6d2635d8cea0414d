#' Signature archives on disk
#'
#' An archive keeps a collection of signatures in a directory, in the
#' packed form the searches read and with its `dct` index, so that checking
#' new videos against it starts at once: nothing is read into R's memory,
#' the files are mapped and only what a search touches is read from them.
#' It grows by appends ([archive_add()]) that survive crashes, and any number
#' of R processes, on one machine or several sharing the directory, can
#' search it while one of them writes.
#'
#' Every search function takes an archive where it takes a signature set:
#' `near_duplicates(new, a, within)`, `near_duplicates(a, within = ...)`,
#' `nearest_videos(new, a)`, `duplicate_groups(a, within)` and
#' `video_distances(new, a)` give exactly what they give for the same
#' members in a set, with positions and names as in the archive. A day's
#' batch checked against the archive (`near_duplicates(up, a, within)`) is
#' not checked against itself: copies uploaded the same day are found by
#' `near_duplicates(up, within = within)`, or by grouping the archive after
#' the batch is added.
#'
#' Members have fixed positions, from 1, in the order they were added.
#' [archive_remove()] marks members removed: they are never returned again,
#' and the positions of the others stay as they are until
#' [archive_compact()] rewrites the archive without them (and numbers the
#' rest from 1 again). `length(a)` counts positions, removed ones included;
#' `summary(a)` tells both. `a[i]` gives a set, `a[["name"]]` and `a$name`
#' one signature, as for a set (`a$path` and `a$writable` are the archive's
#' own: a member of such a name is `a[["path"]]`).
#'
#' @section What survives a crash:
#' Each add, removal and compaction is one commit: new files are written,
#' flushed to disk and published by replacing a small manifest (write to a
#' temporary file, flush, rename, flush the directory). If the process is
#' killed or the machine stops at any moment, the archive opens afterwards
#' as it was before the change or after it, never in between; once
#' `archive_add()` has returned, what it added is on disk. Files a crashed
#' writer left behind are removed by the next writer. The files a commit
#' replaced (segments an add merged, those a compaction rewrote) are removed
#' at that commit, unless a reader still holds the state before (see
#' "Readers and the writer"); an add merges at most a quarter of the
#' archive, so while it writes the directory holds at most about 1.25 times
#' the live members' bytes. Data files
#' are never changed once written, and each carries a checksum per table: opening
#' checks the structure of every file (enough that no damaged file can make
#' a search read outside it), [archive_verify()] checks every byte. When
#' the newest manifest is damaged, readers open the state before it (with a
#' warning of class `ferrolune_archive_warning`) and a writer refuses to
#' open (class `ferrolune_archive_damaged`) until it is moved aside.
#'
#' @section Readers and the writer:
#' Only one process writes at a time: `open_archive(writable = TRUE)` takes
#' the archive's lock (waiting up to `wait` seconds) and holds it until
#' [close()] or until the object is garbage collected; a second writer gets an
#' error of class `ferrolune_archive_locked`. Readers take no lock and are
#' never blocked: each sees the archive as it was when it was opened (or
#' [archive_refresh()]ed), whatever the writer commits meanwhile.
#'
#' An archive object carries the committed state it reads (its generation,
#' `summary(a)$generation`). Saved with [saveRDS()] or sent to a `future`
#' worker or cluster node, it reopens there, read-only, at that same state,
#' so every worker of a search reads what the session reads; when the
#' writer has removed that state meanwhile, the worker gets an error of
#' class `ferrolune_archive_gone` (open the archive again for the newest).
#' `open_archive(path, generation = g)` opens a given state the same way.
#' A state stays on disk while a reader holds it: each reader keeps a small
#' lease file (`lease-*`) in the directory, which the writer's clean-up
#' respects; a lease is renewed as its reader uses it and is disregarded
#' after 24 hours unused, or at once when its process, on the writer's
#' machine, is gone. A reader that cannot write the directory reads without
#' one (its state may then be removed under it after two commits).
#'
#' A writable archive copied into a forked process (`parallel::mclapply()`,
#' `future::multicore`) only reads there: adds, removals and compactions in
#' the child are refused (class `ferrolune_archive_read_only`), and the child
#' holds no lock once its parent closes the archive.
#'
#' @section Network file systems (NFS):
#' An archive on NFS is as safe as the mount gives the archive what it
#' relies on. The writer's lock is `flock()` on the file `LOCK`: Linux
#' carries it to the server as an NFS lock on NFSv4 (and on NFSv3 with the
#' lock manager running), so that writers on different machines exclude
#' each other; mounted with `nolock` or `local_lock=flock` (or `all`), the
#' lock holds on one machine only, and then only one machine may write the
#' archive. Readers map the files of the state they opened and keep them
#' mapped while the writer's clean-up removes the files no newer state
#' needs: a local file system keeps a removed file readable as long as it
#' is mapped, NFS does so only for processes on the machine that removed it
#' (a reader elsewhere may find the file gone: a "stale file handle" error,
#' or the process killed by SIGBUS in the middle of a search). A reader's
#' lease keeps its state's files on disk for readers on every machine, as
#' long as the machines' clocks roughly agree (within hours) and the
#' writer's listing of the directory shows the lease; a reader that cannot
#' write the directory has none, and should open or [archive_refresh()] the
#' archive for each search rather than keep it open across commits. A
#' commit reaches readers on other machines when they next open the
#' archive, after the client's attribute cache (`actimeo`) lets them see the
#' new manifest.
#'
#' The files of a state are never changed once written. A program that
#' truncates or rewrites one in place while a reader has it mapped makes the
#' reader's next access of the missing part raise SIGBUS, which ends R: the
#' signal comes from whatever instruction touched the page, on any of the
#' search's threads, where it cannot be turned into an R error safely. Copy
#' an archive elsewhere rather than overwrite its files.
#'
#' @section Names:
#' `archive_open()` is `open_archive()` under the name the other archive
#' functions follow (`archive_<verb>()`); both stay. Errors of the archive
#' have the class `ferrolune_archive_error` after a specific class named
#' `ferrolune_archive_<what>_error`, such as
#' `ferrolune_archive_locked_error`; the classes first named without the
#' suffix (`ferrolune_archive_locked`, `ferrolune_archive_damaged`,
#' `ferrolune_archive_version`, `ferrolune_archive_read_only`,
#' `ferrolune_archive_missing`, `ferrolune_archive_closed`,
#' `ferrolune_archive_io`, `ferrolune_archive_gone`,
#' `ferrolune_archive_present`) are there too.
#'
#' @param path The archive's directory. It is kept absolute, so the object
#'   finds its archive after [setwd()] and when read back with [readRDS()]
#'   elsewhere.
#' @param create Make an empty archive at `path` when there is none (with
#'   `writable = TRUE`).
#' @param writable Open for writing: needed by [archive_add()],
#'   [archive_remove()] and [archive_compact()].
#' @param wait Seconds to wait for the writer's lock when another process
#'   holds it.
#' @param generation `NULL` for the newest committed state; else the
#'   generation of the state to open (read-only), as `summary(a)$generation`
#'   tells it.
#' @return An object of class `ferrolune_archive`.
#' @examples
#' dir <- file.path(tempdir(), "archive-example")
#' a <- open_archive(dir, create = TRUE, writable = TRUE)
#' archive_add(a, ferrolune_samples())
#' a
#' near_duplicates(ferrolune_samples()["beach"], a, within = c(dct = 8))
#' close(a)
#' unlink(dir, recursive = TRUE)
#' @export
open_archive <- function(path, create = FALSE, writable = FALSE, wait = 0, generation = NULL) {
  if (is.object(path) || !is.character(path) || length(path) != 1 || is.na(path) || !nzchar(path)) {
    abort_argument("path", "the path of a directory (one string)", path)
  }
  create <- check_flag(create, "create")
  writable <- check_flag(writable, "writable")
  if (is.object(wait) || !is.numeric(wait) || length(wait) != 1 || is.na(wait) || wait < 0) {
    abort_argument("wait", "a number of seconds from 0", wait)
  }
  if (create && !writable) {
    abort_argument("writable", "TRUE when `create = TRUE` (an archive is made by its writer)", writable)
  }
  if (!is.null(generation)) {
    if (is.object(generation) || !is.numeric(generation) || length(generation) != 1 || is.na(generation) ||
        generation < 1 || generation != round(generation) || generation > 2^53) {
      abort_argument("generation", "NULL or the generation of a committed state (a whole number from 1)",
                     generation)
    }
    if (writable || create) abort_argument("writable", "FALSE when `generation` is given", writable)
  }
  path <- absolute_path(path)
  res <- archive_check(.Call(FerroluneArchiveOpen, enc2utf8(path), create, writable, as.double(wait),
                             as.double(if (is.null(generation)) 0 else generation)))
  state <- new.env(parent = emptyenv())
  state$pointer <- res$pointer
  state$info <- res$info
  state$closed <- FALSE
  for (note in res$info$notes) {
    warning(warningCondition(note, class = c("ferrolune_archive_warning", "ferrolune_warning")))
  }
  structure(list(path = path, writable = writable, state = state), class = "ferrolune_archive")
}

# The absolute form of a path, so that an archive opened by a relative path
# is still found after setwd() and by a copy read back elsewhere. A path
# that does not exist yet (an archive being created) is made absolute from
# its parent's resolved directory.
absolute_path <- function(path) {
  path <- path.expand(path)
  if (file.exists(path)) return(normalizePath(path, mustWork = TRUE))
  parent <- dirname(path)
  if (dir.exists(parent)) return(file.path(normalizePath(parent, mustWork = TRUE), basename(path)))
  if (!grepl("^(/|\\\\|[A-Za-z]:)", path)) path <- file.path(getwd(), path)
  path
}

#' @rdname open_archive
#' @export
archive_open <- open_archive

# Whether x is an archive.
is_archive <- function(x) inherits(x, "ferrolune_archive")

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1 || is.na(x) || is.object(x)) abort_argument(arg, "TRUE or FALSE", x)
  x
}

# The error an archive routine came back with, raised with its classes.
archive_check <- function(res) {
  if (!inherits(res, "ferrolune_archive_failure")) return(res)
  class <- switch(res$kind,
                  damaged = "ferrolune_archive_damaged", future = "ferrolune_archive_version",
                  locked = "ferrolune_archive_locked", read_only = "ferrolune_archive_read_only",
                  missing = "ferrolune_archive_missing", argument = "ferrolune_argument_error",
                  gone = "ferrolune_archive_gone", present = "ferrolune_archive_present",
                  "ferrolune_archive_io")
  abort_ferrolune(res$message, c(class, "ferrolune_archive_error"))
}

check_archive <- function(a, arg = "a") {
  if (!is_archive(a) || !is.environment(a$state)) abort_argument(arg, "an archive from open_archive()", a)
  a
}

# The open archive behind `a`: when it came from saveRDS() or another
# process, reopened read-only by its path at the committed state it read
# (ferrolune_archive_gone when that state was removed since).
archive_pointer <- function(a) {
  s <- a$state
  if (isTRUE(s$closed)) {
    abort_ferrolune(sprintf("the archive %s is closed: open it again with open_archive()", a$path),
                    c("ferrolune_archive_closed", "ferrolune_archive_error"))
  }
  if (!isTRUE(.Call(FerroluneArchiveIsOpen, s$pointer))) {
    generation <- if (is.null(s$info$generation)) 0 else s$info$generation
    res <- archive_check(.Call(FerroluneArchiveOpen, enc2utf8(a$path), FALSE, FALSE, 0,
                               as.double(generation)))
    s$pointer <- res$pointer
    s$info <- res$info
  }
  s$pointer
}

# After a change: the state the object carries (its generation) is the new one.
archive_changed <- function(a) {
  a$state$info <- archive_check(.Call(FerroluneArchiveInfo, a$state$pointer))
  invisible(a)
}

archive_info <- function(a) {
  p <- archive_pointer(a)
  a$state$info <- archive_check(.Call(FerroluneArchiveInfo, p))
  a$state$info
}

#' @export
print.ferrolune_archive <- function(x, ...) {
  if (isTRUE(x$state$closed)) {
    cat(sprintf("<ferrolune_archive: %s, closed>\n", x$path))
    return(invisible(x))
  }
  i <- archive_info(x)
  removed <- i$positions - i$live
  cat(sprintf("<ferrolune_archive: %s, %s signature%s%s in %s segment%s, %s, %s>\n", x$path,
              format_count(i$live), if (i$live == 1) "" else "s",
              if (removed > 0) sprintf(" (%s removed)", format_count(removed)) else "",
              format_count(length(i$segments)), if (length(i$segments) == 1) "" else "s",
              format_bytes(i$bytes),
              if (i$writable) "writable" else "read-only"))
  invisible(x)
}

#' @export
summary.ferrolune_archive <- function(object, ...) {
  i <- archive_info(object)
  structure(list(path = object$path, positions = i$positions, live = i$live,
                 removed = i$positions - i$live, segments = i$segments, bytes = i$bytes,
                 generation = i$generation, writable = i$writable),
            class = "summary.ferrolune_archive")
}

#' @export
print.summary.ferrolune_archive <- function(x, ...) {
  cat(sprintf("Archive %s (%s)\n", x$path, if (x$writable) "writable" else "read-only"))
  cat(sprintf("  %s signatures, %s removed, %s positions\n", format_count(x$live),
              format_count(x$removed), format_count(x$positions)))
  cat(sprintf("  %s segment%s (%s), %s on disk, commit %s\n", format_count(length(x$segments)),
              if (length(x$segments) == 1) "" else "s",
              paste(format_count(x$segments), collapse = ", "), format_bytes(x$bytes),
              format_count(x$generation, big.mark = "")))
  invisible(x)
}

#' @export
length.ferrolune_archive <- function(x) as.integer(archive_info(x)$positions)

#' @export
names.ferrolune_archive <- function(x) {
  p <- archive_pointer(x)
  nm <- archive_check(.Call(FerroluneArchiveNames, p, NULL))
  nm[archive_removed(x)] <- NA_character_
  if (all(is.na(nm))) NULL else nm
}

# Whether each position is removed.
archive_removed <- function(a) archive_check(.Call(FerroluneArchiveNames, archive_pointer(a), TRUE))

# The live positions subscript i selects, as `[` on a set would.
archive_positions <- function(a, i) {
  n <- length(a)
  pos <- seq_len(n)
  # Names only when a subscript can name members (making a million names
  # takes a while).
  if (!is.numeric(i) || is.object(i)) names(pos) <- names(a)
  pos <- tryCatch(pos[i], error = function(e) {
    abort_ferrolune(sprintf("invalid subscript %s: %s", show_value(i), conditionMessage(e)),
                    "ferrolune_subscript_error", subscript = i)
  })
  if (anyNA(pos)) {
    abort_ferrolune(sprintf("subscript out of bounds: %s selects no signature of the %s positions of the archive",
                            show_value(i), format(n)), "ferrolune_subscript_error", subscript = i)
  }
  gone <- pos[archive_removed(a)[pos]]
  if (length(gone)) {
    abort_ferrolune(sprintf("position%s %s of the archive %s removed", if (length(gone) > 1) "s" else "",
                            paste(utils::head(gone, 5), collapse = ", "),
                            if (length(gone) > 1) "were" else "was"),
                    "ferrolune_subscript_error", subscript = i)
  }
  unname(pos)
}

#' @export
`[.ferrolune_archive` <- function(x, i) {
  pos <- if (missing(i)) which(!archive_removed(x)) else archive_positions(x, i)
  archive_check(.Call(FerroluneArchiveSubset, archive_pointer(x), as.double(pos)))
}

#' @export
`[[.ferrolune_archive` <- function(x, i) {
  if (length(i) != 1 || is.object(i)) {
    abort_ferrolune(sprintf("`[[` selects one signature by a position or a name, not %s", show_value(i)),
                    "ferrolune_subscript_error", subscript = i)
  }
  if (is.character(i)) {
    if (is.na(i)) return(NULL)
    p <- match(i, names(x))
    if (is.na(p)) return(NULL)
    i <- p
  }
  x[i][[1]]
}

# `a$name` is `a[["name"]]`, as for a set; the object's own fields (`path`,
# `writable`, `state`) are read as they are.
archive_fields <- c("path", "writable", "state")

#' @export
`$.ferrolune_archive` <- function(x, name) {
  if (is.character(name) && length(name) == 1 && name %in% archive_fields) return(.subset2(x, name))
  x[[name]]
}

#' @export
as.data.frame.ferrolune_archive <- function(x, row.names = NULL, optional = FALSE, ...) {
  live <- which(!archive_removed(x))
  df <- as.data.frame(x[live], ...)
  cbind(data.frame(position = live), df)
}

#' @export
close.ferrolune_archive <- function(con, ...) {
  .Call(FerroluneArchiveClose, con$state$pointer)
  con$state$closed <- TRUE
  invisible(NULL)
}

#' Adding to, removing from and compacting an archive
#'
#' `archive_add()` appends signatures to an archive opened with `writable =
#' TRUE` in one atomic commit and returns the positions they got. The
#' signatures are written, with their `dct` index, into a new immutable file;
#' when the newest files are small beside them they are merged into it in
#' the same commit (no position changes), so that an archive made by many
#' small adds keeps few files and searches do not slow down with the number
#' of adds; a merge rewrites at most a quarter of the archive, so large
#' files are written once. With `existing = "refuse"` the names are checked
#' against a sorted table of name hashes kept beside each file, not by
#' reading every name of the archive. An add is one outcome: when it returns, its members
#' are on disk; when it fails or is interrupted, nothing of it is.
#'
#' `archive_remove()` marks members removed (a take-down): they are never
#' returned again by any function, and no other position changes.
#' `archive_compact()` rewrites the archive's live members into one file,
#' dropping the removed ones: positions are renumbered from 1 in order. An
#' archive of more than 2^20 members is rewritten in pieces of at most a
#' quarter of it (or one larger file), each its own commit, so that the
#' disk holds at most about 1.25 times the archive meanwhile; an interrupted
#' compaction keeps the pieces it committed.
#' `archive_verify()` reads every byte of every file against its checksums.
#' `archive_refresh()` moves a reader to the newest committed state (when
#' that fails, it keeps the state it had).
#'
#' A writer never copies damage: adds that merge files and compactions check
#' the checksums of every file they read first, and refuse (class
#' `ferrolune_archive_damaged`, naming the file) when one does not match.
#' `archive_repair()` is the way on: it rewrites the archive without the
#' members of damaged files (a file whose only damage is in its `dct` index
#' is rewritten whole, its index made again), in one commit that renumbers
#' positions as [archive_compact()] does, and returns what it dropped.
#'
#' @param a An archive from [open_archive()]; `archive_add()` and
#'   `archive_refresh()` also take shards from [open_shards()].
#' @param x Signatures: a [signature_set()], a list of signatures, a data
#'   frame as [signature_set()] reads it, or the path of a file as
#'   [read_signatures()] reads it.
#' @param ... Passed to [read_signatures()] when `x` is a path (`sep`).
#' @param existing What `archive_add()` does with members whose name a live
#'   member of the archive has already: `"refuse"` (the default) adds
#'   nothing and raises an error of class `ferrolune_archive_present` naming
#'   them, so that a batch added twice (a retry of an add that did commit)
#'   is never doubled silently; `"add"` adds them anyway. Members without a
#'   name are not checked. Names must be valid UTF-8 (class
#'   `ferrolune_name_error` otherwise).
#' @return `archive_add()`: the positions of the members added (integer),
#'   invisibly (a daily job's log is not filled with them).
#'   `archive_remove()`: the number of members newly removed, invisibly;
#'   names given that no live member has (a typo, or a member removed
#'   already) are named in a warning of class `ferrolune_not_found_warning`
#'   (and `ferrolune_archive_warning`), whose field `names` holds them all,
#'   so that a mistyped take-down does not pass unnoticed.
#'   `archive_compact()` and `archive_refresh()`: `a`, invisibly.
#'   `archive_repair()`: one line per damaged file saying what was dropped
#'   (`character(0)`: nothing was damaged, nothing changed), invisibly.
#'   `archive_verify()`: `TRUE`, invisibly, when every checksum matches;
#'   otherwise an error of class `ferrolune_archive_damaged` whose field
#'   `problems` names each damaged file and table.
#' @examples
#' dir <- file.path(tempdir(), "archive-example-2")
#' a <- open_archive(dir, create = TRUE, writable = TRUE)
#' s <- signature_set(ferrolune_samples())
#' archive_add(a, s[1:10])
#' archive_add(a, s[11:18])
#' archive_remove(a, "unrelated_1")
#' archive_verify(a)
#' archive_compact(a)
#' length(a)
#' close(a)
#' unlink(dir, recursive = TRUE)
#' @export
archive_add <- function(a, x, ..., existing = "refuse") {
  if (!is_shards(a)) check_archive(a)
  on.exit(.Call(FerroluneArchiveResume))  # interrupts held once it commits
  if (is.object(existing) || !is.character(existing) || length(existing) != 1 ||
      !existing %in% c("refuse", "add")) {
    abort_argument("existing", "\"refuse\" or \"add\"", existing)
  }
  if (is.character(x) && length(x) == 1 && !is.object(x)) {
    x <- read_signatures(x, ...)
  } else {
    if (is.null(x)) abort_argument("x", "signatures: a set, a list, a data frame or a file", x)
    x <- as_set(x)
  }
  check_utf8_names(names(x))
  if (is_shards(a)) return(shards_add(a, x, existing))
  p <- archive_pointer(a)
  first <- archive_check(.Call(FerroluneArchiveAdd, p, unclass(x), identical(existing, "add")))
  archive_changed(a)
  n <- length(x)
  invisible(if (n == 0) integer() else as.integer(first + seq_len(n)))
}

# Names stored in an archive are UTF-8: a name that is not (bytes that no
# encoding declared makes valid) is refused, as it could not be found again.
check_utf8_names <- function(nm) {
  if (is.null(nm)) return(invisible())
  enc <- Encoding(nm)
  # Text of the native encoding is UTF-8 in a UTF-8 locale; declared
  # latin1 always converts; "bytes" never does.
  as_is <- enc == "UTF-8" | (enc == "unknown" & isTRUE(l10n_info()$`UTF-8`))
  valid <- is.na(nm) | (enc != "bytes" & (!as_is | validUTF8(nm)))
  bad <- which(!valid)
  if (length(bad)) {
    abort_ferrolune(sprintf("the name%s of member%s %s %s not valid UTF-8: names in an archive are UTF-8 text",
                            if (length(bad) > 1) "s" else "", if (length(bad) > 1) "s" else "",
                            paste(utils::head(bad, 5), collapse = ", "), if (length(bad) > 1) "are" else "is"),
                    c("ferrolune_name_error", "ferrolune_argument_error"), members = bad)
  }
  invisible()
}

#' @rdname archive_add
#' @param which The members to remove: positions, or names (every live
#'   member with one of them).
#' @export
archive_remove <- function(a, which) {
  check_archive(a)
  on.exit(.Call(FerroluneArchiveResume))  # interrupts held once it commits
  if (is.character(which) && !is.object(which)) {
    live <- names(a)
    pos <- which(live %in% which[!is.na(which)])
    absent <- unique(which[is.na(which) | !which %in% live])
    if (length(absent)) {
      shown <- encodeString(utils::head(absent, 5), quote = "\"")
      warning(warningCondition(
        sprintf("%s of the names given %s no live member of the archive (a typo, or removed already): %s%s",
                format_count(length(absent)), if (length(absent) == 1) "is" else "are",
                paste(shown, collapse = ", "),
                if (length(absent) > 5) sprintf(" and %s more", format_count(length(absent) - 5)) else ""),
        class = c("ferrolune_not_found_warning", "ferrolune_archive_warning", "ferrolune_warning"),
        names = absent))
    }
  } else {
    if (is.object(which) || !is.numeric(which) || anyNA(which) || any(which != round(which)) ||
        any(which < 1) || any(which > length(a))) {
      abort_argument("which", sprintf("positions from 1 to %d, or names", length(a)), which)
    }
    pos <- which
  }
  n <- as.integer(archive_check(.Call(FerroluneArchiveRemove, archive_pointer(a), as.double(pos))))
  archive_changed(a)
  invisible(n)
}

#' @rdname archive_add
#' @export
archive_compact <- function(a) {
  check_archive(a)
  on.exit(.Call(FerroluneArchiveResume))  # interrupts held once it commits
  archive_check(.Call(FerroluneArchiveCompact, archive_pointer(a)))
  archive_changed(a)
}

#' @rdname archive_add
#' @export
archive_repair <- function(a) {
  check_archive(a)
  on.exit(.Call(FerroluneArchiveResume))  # interrupts held once it commits
  dropped <- archive_check(.Call(FerroluneArchiveRepair, archive_pointer(a)))
  archive_changed(a)
  invisible(dropped)
}

#' @rdname archive_add
#' @export
archive_verify <- function(a) {
  check_archive(a)
  problems <- archive_check(.Call(FerroluneArchiveVerify, archive_pointer(a)))
  if (length(problems)) {
    abort_ferrolune(paste0("the archive ", a$path, " is damaged:\n", paste0("* ", problems, collapse = "\n")),
                    c("ferrolune_archive_damaged", "ferrolune_archive_error"), problems = problems)
  }
  invisible(TRUE)
}

#' @rdname archive_add
#' @export
archive_refresh <- function(a) {
  if (is_shards(a)) return(shards_refresh(a))
  check_archive(a)
  if (!isTRUE(a$state$closed) && !isTRUE(archive_info(a)$writable)) {
    # The newest state opened first, sharing the files it has unchanged
    # with the state held: when that fails, the one held stays.
    res <- archive_check(.Call(FerroluneArchiveReopen, archive_pointer(a)))
    old <- a$state$pointer
    a$state$pointer <- res$pointer
    a$state$info <- res$info
    .Call(FerroluneArchiveClose, old)
  }
  invisible(a)
}
