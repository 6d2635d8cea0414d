#' Read and write signatures in delimited files
#'
#' `read_signatures()` reads a file of video signatures, one per line, into
#' a [signature_set()]; `write_signatures()` writes a set in the same form, so
#' that reading the file back gives an identical set.
#'
#' The file is UTF-8 text. Its first line names the columns, in any order:
#' `name` (optional: without it the set has no names), `dct` (the 64-bit hash
#' as hexadecimal text, `"0x"` and 1 to 16 digits), and `mw`, `rd` and
#' `hstrada`, each a blank-separated list of bytes written as decimal
#' integers (`"248 117 80"`, empty for no bytes). Every further line is one
#' signature. Lines end with LF or CR LF, the last one too (a file cut short
#' shows by its missing line ending); empty lines are skipped. A byte is
#' read as in [video_distance()]: an integer from -2147483647 to 2147483647
#' gives its low 8 bits (`-1` gives 255), and the writer writes 0 to 255.
#'
#' Fields may be quoted as in CSV (RFC 4180): `"a, ""b"""` is the field
#' `a, "b"`, and separators and line breaks inside quotes belong to the
#' field, so files written by [utils::write.csv()] read as they are (its
#' first column of row names, with an empty header, is skipped). The writer
#' quotes only the names that need it.
#'
#' Files of any size are read in pieces, the memory used being the set that
#' is built; pipes, FIFOs and `/dev/stdin` are read to their end (a wait
#' for data answers interrupts and time limits).
#'
#' Columns of other names (a date, a source, the `position` of
#' `as.data.frame()` of an archive) are skipped, as [signature_set()] skips
#' them in a data frame. A byte-order mark at the start (as spreadsheet
#' programs write) is skipped. A file compressed with gzip, bzip2 or xz
#' (`sigs.tsv.gz`) is uncompressed into a temporary file and read from
#' there; a compressed stream (a pipe, standard input) is refused, as it
#' cannot be read twice: uncompress it on its way (`zcat`).
#'
#' Reading is strict, because a file is where damage shows: a field that is
#' not a byte, a `dct` that is not a hash, a line with too few or too many
#' fields, a stray or unclosed quote, a NUL byte (binary data), a name that
#' is not UTF-8 or a header with missing or repeated columns is
#' reported with its line and column, every one of them (up to 1000), and
#' nothing is returned.
#'
#' `write_signatures()` writes a temporary file in the same directory,
#' flushes it to disk and renames it over `file`: when writing fails (a full
#' disk), `file` stays as it was. A name that could not be read back as it
#' is (`NA`, in `"bytes"` encoding, or not valid UTF-8) is refused before
#' `file` is touched.
#'
#' @param file Path of the file.
#' @param sep The field separator: `"\t"` (tab-separated, the default), `","`
#'   (CSV), `";"` or `"|"`.
#' @return `read_signatures()`: a [signature_set()], named when the file has
#'   a `name` column. `write_signatures()`: `file`, invisibly.
#'
#' @section Errors:
#' A file that cannot be read (missing, a directory, unreadable, a zip
#' archive, or a compressed file that does not uncompress) is an error of class
#' `c("ferrolune_file_error", "ferrolune_error", "error", "condition")`. A
#' file whose content is at fault gives class `ferrolune_parse_error` (in
#' front of the same classes) whose message lists the faults, as in
#' `'sigs.tsv' line 5 (row 4), column "mw", token 3: "12x" is not a byte`,
#' and whose field `problems` is a data frame of all of them (`line`, `row`,
#' `column`, `token`, `text`, `problem`); the field `file` is the path.
#' `write_signatures()` gives class `ferrolune_write_error` for a name it
#' refuses (field `member`) and for a file it cannot write, with the reason
#' (`cannot write 'sigs.tsv': No space left on device`).
#'
#' @seealso [read_signatures_db()] for databases, [as.data.frame.ferrolune_set()]
#'   and [signature_set()] for data frames.
#' @examples
#' s <- read_signatures(system.file("extdata", "samples.tsv", package = "Ferrolune"))
#' s
#' f <- tempfile(fileext = ".csv")
#' write_signatures(s, f, sep = ",")
#' identical(read_signatures(f, sep = ","), s)
#' @export
read_signatures <- function(file, sep = "\t") {
  check_path(file)
  sep <- check_sep(sep)
  out <- .Call(FerroluneSetReadTable, native_path(file), sep)
  if (inherits(out, "ferrolune_set")) return(out)
  kind <- compressed_kind(out)
  # A stream (a pipe, standard input) was read as it came: not again.
  regular <- utils::file_test("-f", file) && !grepl("^/(dev|proc)/", path.expand(file))
  if (!is.null(kind) && regular) return(read_compressed(file, sep, kind))
  read_failed(out, file, sep)
}

# The kind of compression the reader found ("gzip", "bzip2", "xz"), NULL
# for none or for one R cannot read (zip, an archive of several files).
compressed_kind <- function(out) {
  p <- out$problems
  if (is.null(p) || !length(p$fault)) return(NULL)
  at <- which(p$fault == "compressed")
  if (!length(at) || !p$text[[at[[1]]]] %in% c("gzip", "bzip2", "xz")) return(NULL)
  p$text[[at[[1]]]]
}

# A compressed file, uncompressed by R's connection into a temporary file
# (in pieces, so the memory used stays the set that is built) and read from
# there; its faults name the file given, by the lines of its text.
read_compressed <- function(file, sep, kind) {
  tmp <- tempfile("signatures", fileext = ".txt")
  on.exit(unlink(tmp))
  tryCatch(uncompress_file(native_path(file), tmp), error = function(e) {
    abort_ferrolune(sprintf("cannot read '%s': it is %s-compressed and could not be uncompressed: %s",
                            file, kind, conditionMessage(e)), "ferrolune_file_error", file = file)
  })
  out <- .Call(FerroluneSetReadTable, native_path(tmp), sep)
  if (inherits(out, "ferrolune_set")) return(out)
  read_failed(out, file, sep)
}

uncompress_file <- function(from, to) {
  src <- gzfile(from, "rb")  # gzip, bzip2 and xz alike
  on.exit(close(src))
  dst <- file(to, "wb")
  on.exit(close(dst), add = TRUE)
  repeat {
    piece <- readBin(src, "raw", 4194304L)
    if (!length(piece)) break
    writeBin(piece, dst)
  }
}

read_failed <- function(out, file, sep) {
  if (!is.null(out$file_error)) {
    abort_ferrolune(sprintf("cannot read '%s': %s", file, out$file_error), "ferrolune_file_error",
                    file = file)
  }
  p <- out$problems
  compressed <- which(p$fault == "compressed")
  if (length(compressed)) {
    abort_ferrolune(sprintf("cannot read '%s': %s", file, fault_text(p, NA)[[compressed[[1]]]]),
                    "ferrolune_file_error", file = file)
  }
  stop(parse_error(p, sprintf("'%s'", file), sep = sep, file = file, first_line = out$header,
                   fields = out$fields))
}

#' @rdname read_signatures
#' @param x A [signature_set()], or what `signature_set()` takes.
#' @export
write_signatures <- function(x, file, sep = "\t") {
  x <- as_set(x)
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    abort_argument("file", "a single path", file)
  }
  sep <- check_sep(sep)
  out <- .Call(FerroluneSetWriteTable, unclass(x), native_path(file), sep,
               isTRUE(l10n_info()[["UTF-8"]]))
  if (!is.null(out$name_error)) abort_unwritable_name(names(x), out$member, out$name_error)
  if (!is.null(out)) {
    abort_ferrolune(sprintf("cannot write '%s': %s", file, out$file_error), "ferrolune_write_error",
                    file = file)
  }
  invisible(file)
}

# Names that could not be read back as they are are refused before anything
# is written: NA, in "bytes" encoding, or not valid UTF-8 (which R would
# write as "<ff>" escapes).
unwritable_names <- c(na = "is NA", bytes = "is in \"bytes\" encoding",
                      utf8 = "is not valid UTF-8")

abort_unwritable_name <- function(nm, i, why) {
  shown <- if (is.na(nm[[i]])) sprintf("member %.0f", i) else
    sprintf("member %.0f (%s)", i, encodeString(nm[[i]], quote = "\""))
  abort_ferrolune(sprintf("cannot write %s: its name %s, so it would not read back as it is",
                          shown, unwritable_names[[why]]), "ferrolune_write_error", member = i)
}

check_names_writable <- function(nm) {
  if (is.null(nm)) return(invisible())
  enc <- Encoding(nm)
  utf8_locale <- isTRUE(l10n_info()[["UTF-8"]])
  why <- character(length(nm))
  why[!validUTF8(nm) & (enc == "UTF-8" | (enc == "unknown" & utf8_locale))] <- "utf8"
  why[enc == "bytes"] <- "bytes"
  why[is.na(nm)] <- "na"
  bad <- which(nzchar(why))
  if (length(bad)) abort_unwritable_name(nm, bad[[1]], why[[bad[[1]]]])
  invisible()
}

native_path <- function(file) enc2native(path.expand(file))

#' Signature sets as data frames
#'
#' The inverse of [signature_set()] on a data frame: one row per signature,
#' with the columns `name` (when the set has names), `dct` (hash texts such as
#' `"0x603d6da8755cb41e"`) and `mw`, `rd`, `hstrada`.
#'
#' @param x A [signature_set()].
#' @param row.names,optional Not used.
#' @param ... Not used.
#' @param bytes How the byte descriptors are given: `"integer"` (list
#'   columns of integer vectors, the default), `"raw"` (list columns of raw
#'   vectors) or `"text"` (blank-separated decimal bytes, as in files).
#' @return A data frame; `signature_set()` of it gives back a set identical
#'   to `x`.
#' @examples
#' s <- signature_set(ferrolune_samples())
#' df <- as.data.frame(s[1:3], bytes = "text")
#' df$dct
#' identical(signature_set(df), s[1:3])
#' @export
as.data.frame.ferrolune_set <- function(x, row.names = NULL, optional = FALSE, ...,
                                        bytes = c("integer", "raw", "text")) {
  bytes <- match_choice(bytes, c("integer", "raw", "text"), "bytes")
  cols <- .Call(FerroluneSetColumns, unclass(x), match(bytes, c("integer", "raw", "text")) - 1L)
  if (!is.null(names(x))) cols <- c(list(name = names(x)), cols)
  structure(cols, class = "data.frame", row.names = .set_row_names(length(x)))
}

#' Signatures in a database
#'
#' `write_signatures_db()` stores a set as a table of a database reached
#' through DBI (SQLite through RSQLite is the embedded default): columns
#' `name` (when the set has names) and `dct` as text, `mw`, `rd` and
#' `hstrada` as BLOBs holding the bytes. `read_signatures_db()` reads such a
#' table back into an identical set. It also reads tables whose byte columns
#' hold text of blank-separated bytes (as in [read_signatures()] files),
#' and reads `dct` by the files' strict rule: an empty, `NULL` or malformed
#' hash is refused, never read as `0x0`.
#'
#' The driver writes a table in one transaction: when the write fails (a
#' full disk), the table is as it was, and the error gives the first cause.
#' Names that could not be read back (`NA`, `"bytes"`, invalid UTF-8) are
#' refused before anything is written.
#'
#' @param x A [signature_set()], or what `signature_set()` takes.
#' @param con A DBI connection, or the path of an SQLite file (opened read-only
#'   by `read_signatures_db()`, created if needed by `write_signatures_db()`).
#' @param table The table's name.
#' @param overwrite,append Passed to [DBI::dbWriteTable()]: by default a table
#'   that exists already is an error.
#' @return `read_signatures_db()`: a [signature_set()].
#'   `write_signatures_db()`: `table`, invisibly.
#'
#' @section Errors:
#' A missing SQLite file, a missing table or a database error give class
#' `ferrolune_db_error`; a table without the columns, with columns of the
#' wrong types or a column holding both BLOBs and text,
#' `ferrolune_column_error`; a NULL where a value is needed, a bad hash or a
#' bad byte text, `ferrolune_parse_error` naming the row and column; a name
#' refused by the writer, `ferrolune_write_error`; all in front of
#' `"ferrolune_error", "error", "condition"`.
#' @examples
#' if (requireNamespace("RSQLite", quietly = TRUE)) {
#'   db <- tempfile(fileext = ".sqlite")
#'   s <- signature_set(ferrolune_samples())
#'   write_signatures_db(s, db, "signatures")
#'   identical(read_signatures_db(db, "signatures"), s)
#' }
#' @export
write_signatures_db <- function(x, con, table, overwrite = FALSE, append = FALSE) {
  x <- as_set(x)
  check_table_name(table)
  check_names_writable(names(x))
  db <- db_connection(con, write = TRUE)
  if (db$opened) on.exit(DBI::dbDisconnect(db$con))
  con <- db$con
  df <- as.data.frame(x, bytes = "raw")
  types <- c(name = "TEXT", dct = "TEXT", mw = "BLOB", rd = "BLOB", hstrada = "BLOB")
  db_call(DBI::dbWriteTable(con, table, df, field.types = if (!append) types[names(df)],
                            overwrite = overwrite, append = append), table)
  invisible(table)
}

#' @rdname write_signatures_db
#' @export
read_signatures_db <- function(con, table) {
  check_table_name(table)
  db <- db_connection(con, write = FALSE)
  if (db$opened) on.exit(DBI::dbDisconnect(db$con))
  con <- db$con
  exists <- db_call(DBI::dbExistsTable(con, table), table)
  if (!exists) {
    tables <- db_call(DBI::dbListTables(con), table)
    abort_ferrolune(sprintf("the database has no table \"%s\" (its tables: %s)", table,
                            if (length(tables)) paste(tables, collapse = ", ") else "none"),
                    "ferrolune_db_error", table = table)
  }
  what <- sprintf("table \"%s\"", table)
  # A column holding BLOBs and text both would be read with one kind made
  # into the other (the text "1 2" as the bytes 49 32 50): refused.
  mixed <- function(w) {
    msg <- conditionMessage(w)
    if (!grepl("mixed type", msg, fixed = TRUE)) return()
    col <- sub("^Column `([^`]*)`.*$", "\\1", msg)
    abort_ferrolune(sprintf("column `%s` of %s holds both BLOBs and text; store one kind in it",
                            col, what), "ferrolune_column_error", columns = col)
  }
  df <- withCallingHandlers(db_call(DBI::dbReadTable(con, table), table), warning = mixed)
  # A NULL in the database: NA in a text column, NULL in a BLOB column.
  for (col in intersect(c("name", "dct", "mw", "rd", "hstrada"), names(df))) {
    v <- df[[col]]
    missing <- if (is.list(v)) which(vapply(v, is.null, TRUE)) else which(is.na(v))
    if (length(missing)) {
      problems <- data.frame(line = NA_real_, row = as.numeric(missing), column = col,
                             token = NA_real_, text = "NULL",
                             problem = "NULL where a value is needed")
      stop(parse_error_from(problems, what, sprintf("row %.0f, column \"%s\": NULL where a value is needed",
                                                    problems$row, col)))
    }
  }
  set_from_data_frame(df, what)
}

# ---------------------------------------------------------------------------
# Data frames into sets (signature_set() on a data frame comes here).

set_from_data_frame <- function(df, what = "the data frame") {
  need <- c("dct", "mw", "rd", "hstrada")
  missing <- setdiff(need, names(df))
  if (length(missing)) {
    abort_ferrolune(sprintf("%s has no column%s %s", what, if (length(missing) > 1) "s" else "",
                            paste0("`", missing, "`", collapse = ", ")),
                    "ferrolune_column_error", columns = missing)
  }
  dct <- df[["dct"]]
  if (is.factor(dct)) dct <- as.character(dct)
  if (!is.character(dct) && !is.list(dct)) {
    abort_ferrolune(sprintf("column `dct` of %s must hold hash texts (character), not %s%s", what,
                            describe_type(dct), read_as_text_hint(dct)),
                    "ferrolune_column_error", columns = "dct")
  }
  for (m in need[-1]) {
    v <- df[[m]]
    if (!is.character(v) && !is.list(v)) {
      abort_ferrolune(sprintf(paste("column `%s` of %s must be a list of integer or raw vectors",
                                    "or text of blank-separated bytes, not %s%s"),
                              m, what, describe_type(v), read_as_text_hint(v)),
                      "ferrolune_column_error", columns = m)
    }
  }
  n <- length(dct)
  for (m in intersect(c(need[-1], "name"), names(df))) {
    if (length(df[[m]]) != n) {
      abort_ferrolune(sprintf("column `%s` of %s has %d values, column `dct` %d", m, what,
                              length(df[[m]]), n), "ferrolune_column_error", columns = m)
    }
  }
  nm <- NULL
  if ("name" %in% names(df)) {
    nm <- df[["name"]]
    if (is.factor(nm)) nm <- as.character(nm)
    if (!is.character(nm)) {
      abort_ferrolune(sprintf("column `name` of %s must be character, not %s", what,
                              describe_type(nm)), "ferrolune_column_error", columns = "name")
    }
  } else if (.row_names_info(df) > 0L) {
    nm <- row.names(df)
  }
  out <- .Call(FerroluneSetFromColumns, dct, df[["mw"]], df[["rd"]], df[["hstrada"]],
               if (is.null(nm)) NULL else unname(nm))
  if (!inherits(out, "ferrolune_set")) stop(parse_error(out[["problems"]], what, names = nm))
  out
}

# ---------------------------------------------------------------------------
# Errors about text.

# What each fault of a table's text says, by the name the reader gives it
# (TableFault in src/core/signature_table.h). `{text}` is the offending
# text, `{column}` the column, `{count}` and `{fields}` the fields found and
# the header's, `{s}` a plural's s, `{needed}` what an NA stands in for.
table_faults <- c(
  empty = "the file is empty: it has no header line",
  utf16 = "the file is UTF-16 text, not UTF-8; save it as UTF-8",
  compressed = "it is {text}-compressed; uncompress it first",
  header_missing = "the header has no column \"{column}\"",
  header_unknown = "the header has the column \"{text}\", not one of name, dct, mw, rd, hstrada",
  header_duplicate = "the header repeats the column \"{text}\"",
  field_count = "{count} field{s} where the header has {fields}",
  nul_byte = "a NUL byte: binary data, not text",
  quote = "a stray double quote in \"{text}\"; a quoted field is quoted whole, its quotes doubled (\"a \"\"b\"\"\")",
  open_quote = "a quoted field that is never closed",
  bad_utf8 = "\"{text}\" is not valid UTF-8; the file must be UTF-8",
  bad_hex = "\"{text}\" is not a 64-bit hexadecimal hash",
  bad_byte = "\"{text}\" is not a byte (a whole number)",
  too_long = "more than 2147483647 bytes",
  no_line_end = "the last line has no line ending: the file may be cut short",
  na = "NA where a {needed} is needed"
)

fault_text <- function(p, fields) {
  tpl <- unname(table_faults[p$fault])
  tpl[is.na(tpl)] <- paste("fault", p$fault[is.na(tpl)])
  needed <- ifelse(!is.na(p$column) & p$column == "dct", "hash text", "text of bytes")
  values <- list(text = p$text, column = p$column, count = sprintf("%.0f", p$count),
                 s = ifelse(p$count == 1, "", "s"), fields = rep(as.character(fields), length(tpl)),
                 needed = needed)
  for (key in names(values)) {
    at <- grepl(paste0("{", key, "}"), tpl, fixed = TRUE)
    for (k in which(at)) tpl[[k]] <- gsub(paste0("{", key, "}"), values[[key]][[k]], tpl[[k]], fixed = TRUE)
  }
  tpl
}

# The condition for the problems found in text: `where` says what was read
# (a quoted file name, or "the data frame"); `names` name the members of a
# data frame; `first_line` is a file's header line, `fields` its number of
# fields.
parse_error <- function(p, where, names = NULL, sep = NULL, file = NULL, first_line = NULL,
                        fields = NA) {
  in_file <- !is.null(file)
  problem <- fault_text(p, fields)
  missing_col <- p$fault == "header_missing"
  header <- which(p$fault %in% c("header_missing", "header_unknown"))
  if (in_file && length(header)) {
    problem[header[[1]]] <- paste0(problem[header[[1]]], hint_sep(first_line, sep))
  }
  col <- ifelse(missing_col, NA_character_, p$column)
  loc <- character(length(problem))
  for (k in seq_along(problem)) {
    parts <- character()
    if (in_file) {
      if (p$line[k] > 0) parts <- sprintf("line %.0f", p$line[k])
      if (p$row[k] > 0) parts <- paste0(parts, sprintf(" (row %.0f)", p$row[k]))
    } else if (p$row[k] > 0) {
      parts <- member_label(p$row[k], names)
    }
    if (!is.na(col[k])) parts <- c(parts, sprintf("column \"%s\"", col[k]))
    if (p$token[k] > 0) parts <- c(parts, sprintf("token %.0f", p$token[k]))
    loc[k] <- paste(parts, collapse = ", ")
  }
  lines <- ifelse(nzchar(loc), paste0(loc, ": ", problem), problem)
  # In the order of the input: by row (line), then column, then token.
  ord <- order(p$row, p$line, p$column_index, p$token)
  lines <- lines[ord]
  positive <- function(v) replace(v, v <= 0, NA_real_)
  problems <- data.frame(line = if (in_file) positive(p$line) else rep(NA_real_, length(problem)),
                         row = positive(p$row), column = col, token = positive(p$token),
                         text = p$text,
                         problem = problem, stringsAsFactors = FALSE)[ord, ]
  rownames(problems) <- NULL
  parse_error_from(problems, where, lines, found = p$found, file = file)
}

parse_error_from <- function(problems, where, lines, found = nrow(problems), file = NULL) {
  shown <- utils::head(lines, 5L)
  more <- found - length(shown)
  message <- sprintf("cannot read signatures from %s: %s\n%s%s", where,
                     if (found == 1) "1 problem" else sprintf("%.0f problems", found),
                     paste0("  ", shown, collapse = "\n"),
                     if (more > 0) sprintf("\n  ... and %.0f more (see the condition's `problems`)", more)
                     else "")
  errorCondition(message, class = c("ferrolune_parse_error", "ferrolune_error"),
                 problems = problems, file = file, call = ferrolune_call())
}

hint_sep <- function(first_line, sep) {
  seps <- c("\t" = "tab", "," = "comma", ";" = "semicolon", "|" = "bar")
  others <- setdiff(names(seps), sep)
  used <- others[vapply(others, function(s) grepl(s, first_line, fixed = TRUE, useBytes = TRUE), TRUE)]
  if (!length(used)) return("")
  sprintf(" (the header is split by %s: try sep = \"%s\")", seps[[used[[1]]]],
          if (used[[1]] == "\t") "\\t" else used[[1]])
}

member_label <- function(i, names) {
  name <- if (is.null(names)) NA_character_ else names[[i]]
  if (is.na(name) || !nzchar(name)) sprintf("member %.0f", i)
  else sprintf("member %.0f (%s)", i, encodeString(name, quote = "\""))
}

# read.csv() and read.delim() read "0x603d..." and "12" as numbers and an
# all-empty column as NA: say how to read such a file's columns as text.
read_as_text_hint <- function(x) {
  if (!is.numeric(x) && !is.logical(x)) return("")
  paste0("; read.csv() and read.delim() read hexadecimal hashes and lone bytes as numbers:",
         " read the file with colClasses = \"character\" (or use read_signatures())")
}

describe_type <- function(x) {
  if (is.null(x)) return("NULL")
  sprintf("%s %s", if (is.object(x)) paste0("<", class(x)[[1]], ">") else typeof(x),
          if (is.atomic(x)) "vector" else "")
}

# ---------------------------------------------------------------------------
# Arguments, files and connections.

check_path <- function(file) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    abort_argument("file", "a single path", file)
  }
  if (!file.exists(file)) {
    abort_ferrolune(sprintf("cannot open '%s': no such file", file), "ferrolune_file_error",
                    file = file)
  }
  if (dir.exists(file)) {
    abort_ferrolune(sprintf("cannot read '%s': it is a directory", file), "ferrolune_file_error",
                    file = file)
  }
}

check_sep <- function(sep) {
  seps <- c("\t", ",", ";", "|")
  if (is.object(sep) || !is.character(sep) || length(sep) != 1L || is.na(sep) || !sep %in% seps) {
    abort_argument("sep", "one of \"\\t\", \",\", \";\" or \"|\"", sep)
  }
  sep
}

match_choice <- function(value, choices, arg) {
  if (identical(value, choices)) return(choices[[1]])
  if (!is.character(value) || length(value) != 1L || is.na(value) || !value %in% choices) {
    abort_argument(arg, paste0("one of ", paste0("\"", choices, "\"", collapse = ", ")), value)
  }
  value
}

check_table_name <- function(table) {
  if (is.object(table) || !is.character(table) || length(table) != 1L || is.na(table) || !nzchar(table)) {
    abort_argument("table", "a table name (a single string)", table)
  }
}

need_db <- function() {
  for (p in c("DBI", "RSQLite")) {
    if (!requireNamespace(p, quietly = TRUE)) {
      abort_ferrolune(sprintf("the package %s is needed for databases; install it", p),
                      "ferrolune_db_error")
    }
  }
}

# A connection from `con`: a DBI connection as it is, or an SQLite file,
# which must exist when it is read.
db_connection <- function(con, write) {
  if (is.character(con) && length(con) == 1L && !is.na(con)) {
    need_db()
    if (!write && !file.exists(con)) {
      abort_ferrolune(sprintf("cannot open the SQLite file '%s': no such file", con),
                      "ferrolune_db_error", file = con)
    }
    flags <- if (write) RSQLite::SQLITE_RWC else RSQLite::SQLITE_RO
    db <- tryCatch(DBI::dbConnect(RSQLite::SQLite(), con, flags = flags, synchronous = NULL),
                   error = function(e) {
      abort_ferrolune(sprintf("cannot open the SQLite file '%s': %s", con, conditionMessage(e)),
                      "ferrolune_db_error", file = con)
    })
    return(list(con = db, opened = TRUE))
  }
  if (!requireNamespace("DBI", quietly = TRUE) || !inherits(con, "DBIConnection")) {
    abort_argument("con", "a DBI connection or the path of an SQLite file", con)
  }
  list(con = con, opened = FALSE)
}

# Database errors as ferrolune_db_error, with the first error raised as the
# message: a write that fails (a full disk) is rolled back by the driver,
# whose clean-up can fail in turn ("no such savepoint") and hide the cause.
db_call <- function(expr, table) {
  first <- NULL
  tryCatch(withCallingHandlers(expr, error = function(e) if (is.null(first)) first <<- e),
           error = function(e) {
    if (inherits(e, "ferrolune_error")) stop(e)
    cause <- if (is.null(first)) e else first
    abort_ferrolune(sprintf("database error with table \"%s\": %s", table, conditionMessage(cause)),
                    "ferrolune_db_error", table = table)
  })
}
