# Sets in an SQLite database through DBI.

skip_if_not_installed("DBI")
skip_if_not_installed("RSQLite")

test_that("a set written to an SQLite file reads back identical", {
  for (named in c(TRUE, FALSE)) {
    s <- io_set(named = named)
    db <- tempfile(fileext = ".sqlite")
    expect_identical(write_signatures_db(s, db, "sigs"), "sigs")
    expect_identical(read_signatures_db(db, "sigs"), s)
    con <- DBI::dbConnect(RSQLite::SQLite(), db)
    expect_identical(signature_set(DBI::dbReadTable(con, "sigs")), s)
    # Appending, through an open connection.
    write_signatures_db(s[1:3], con, "sigs", append = TRUE)
    expect_identical(read_signatures_db(con, "sigs"), c(s, s[1:3]))
    DBI::dbDisconnect(con)
  }
})

test_that("a table of text bytes, as in files, reads too", {
  db <- tempfile(fileext = ".sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), db)
  on.exit(DBI::dbDisconnect(con))
  s <- io_set()
  DBI::dbWriteTable(con, "text_sigs", as.data.frame(s, bytes = "text"))
  expect_identical(read_signatures_db(con, "text_sigs"), s)
})

test_that("missing files and tables, wrong types and NULLs are classed errors", {
  db <- tempfile(fileext = ".sqlite")
  e <- caught(read_signatures_db(db, "sigs"))
  expect_s3_class(e, "ferrolune_db_error")
  expect_match(conditionMessage(e), "no such file")
  expect_false(file.exists(db))  # reading never creates the file

  write_signatures_db(io_set(), db, "sigs")
  e <- caught(read_signatures_db(db, "other"))
  expect_s3_class(e, "ferrolune_db_error")
  expect_identical(conditionMessage(e), "the database has no table \"other\" (its tables: sigs)")
  expect_s3_class(caught(write_signatures_db(io_set(), db, "sigs")), "ferrolune_db_error")

  con <- DBI::dbConnect(RSQLite::SQLite(), db)
  on.exit(DBI::dbDisconnect(con))
  DBI::dbExecute(con, "CREATE TABLE ints (name TEXT, dct TEXT, mw INTEGER, rd BLOB, hstrada BLOB)")
  DBI::dbExecute(con, "INSERT INTO ints VALUES ('a', '0x1', 5, X'01', X'02')")
  e <- caught(read_signatures_db(con, "ints"))
  expect_s3_class(e, "ferrolune_column_error")
  expect_match(conditionMessage(e), "column `mw` of table \"ints\" must be", fixed = TRUE)

  DBI::dbExecute(con, "CREATE TABLE nulls (name TEXT, dct TEXT, mw BLOB, rd BLOB, hstrada BLOB)")
  DBI::dbExecute(con, "INSERT INTO nulls VALUES ('a', '0x1', X'01', X'01', X'02')")
  DBI::dbExecute(con, "INSERT INTO nulls VALUES ('b', '0x2', X'01', NULL, X'02')")
  e <- caught(read_signatures_db(con, "nulls"))
  expect_s3_class(e, "ferrolune_parse_error")
  expect_identical(e$problems$row, 2)
  expect_identical(e$problems$column, "rd")
  expect_match(conditionMessage(e), "row 2, column \"rd\": NULL where a value is needed", fixed = TRUE)

  DBI::dbExecute(con, "CREATE TABLE short (dct TEXT, mw BLOB)")
  expect_s3_class(caught(read_signatures_db(con, "short")), "ferrolune_column_error")

  notdb <- tempfile(fileext = ".sqlite")
  writeLines("not a database", notdb)
  expect_s3_class(caught(read_signatures_db(notdb, "sigs")), "ferrolune_db_error")
  for (bad in list(1, NULL, list())) {
    expect_s3_class(caught(read_signatures_db(bad, "sigs")), "ferrolune_argument_error")
  }
  expect_s3_class(caught(read_signatures_db(db, NA_character_)), "ferrolune_argument_error")
})

test_that("a failed write reports its cause and leaves the table as it was", {
  db <- tempfile(fileext = ".sqlite")
  s <- io_set()
  write_signatures_db(s, db, "sigs")
  con <- DBI::dbConnect(RSQLite::SQLite(), db)
  on.exit(DBI::dbDisconnect(con))
  # The database may not grow: as a full disk does, SQLite refuses the pages.
  DBI::dbExecute(con, sprintf("PRAGMA max_page_count = %d",
                              DBI::dbGetQuery(con, "PRAGMA page_count")[[1]]))
  big <- s[rep(seq_along(s), 40)]
  names(big) <- NULL
  for (how in list(list(overwrite = TRUE), list(append = TRUE))) {
    e <- caught(do.call(write_signatures_db, c(list(big, con, "sigs"), how)))
    expect_s3_class(e, "ferrolune_db_error")
    expect_match(conditionMessage(e), "database or disk is full", fixed = TRUE)
    expect_identical(read_signatures_db(con, "sigs"), s)
  }
})

test_that("what would not read back is refused at write time, bad tables at read time", {
  db <- tempfile(fileext = ".sqlite")
  s <- io_set(3)
  names(s) <- c("a", NA, "c")
  e <- caught(write_signatures_db(s, db, "sigs"))
  expect_s3_class(e, "ferrolune_write_error")
  expect_match(conditionMessage(e), "member 2: its name is NA")
  con <- DBI::dbConnect(RSQLite::SQLite(), db)
  on.exit(DBI::dbDisconnect(con))
  expect_false(DBI::dbExistsTable(con, "sigs"))

  # Hash texts that once read as 0x0, and a column of BLOBs and text.
  DBI::dbExecute(con, "CREATE TABLE hashes (name TEXT, dct TEXT, mw BLOB, rd BLOB, hstrada BLOB)")
  for (h in c("", "garbage", "0x", "-5", "NaN", "0x1")) {
    DBI::dbExecute(con, sprintf("INSERT INTO hashes VALUES ('m', '%s', X'01', X'01', X'02')", h))
  }
  e <- caught(read_signatures_db(con, "hashes"))
  expect_s3_class(e, "ferrolune_parse_error")
  expect_identical(e$problems$row, c(1, 2, 3, 4, 5))
  expect_identical(e$problems$text[[2]], "garbage")
  DBI::dbExecute(con, "CREATE TABLE mixed (name TEXT, dct TEXT, mw BLOB, rd BLOB, hstrada BLOB)")
  DBI::dbExecute(con, "INSERT INTO mixed VALUES ('a', '0x1', X'01', X'01', X'02')")
  DBI::dbExecute(con, "INSERT INTO mixed VALUES ('b', '0x2', '1 2', X'01', X'02')")
  e <- caught(read_signatures_db(con, "mixed"))
  expect_s3_class(e, "ferrolune_column_error")
  expect_identical(conditionMessage(e),
                   "column `mw` of table \"mixed\" holds both BLOBs and text; store one kind in it")
})
