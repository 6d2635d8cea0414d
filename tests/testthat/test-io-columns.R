# signature_set() on a data frame, and as.data.frame() back.

test_that("as.data.frame() and signature_set() are inverses, in every byte form", {
  for (named in c(TRUE, FALSE)) {
    s <- io_set(named = named)
    for (bytes in c("integer", "raw", "text")) {
      df <- as.data.frame(s, bytes = bytes)
      expect_s3_class(df, "data.frame")
      expect_identical(nrow(df), length(s))
      expect_identical("name" %in% names(df), named)
      expect_identical(signature_set(df), s, info = bytes)
    }
  }
  df <- as.data.frame(io_set(3))
  expect_identical(df$mw, lapply(as.list(io_set(3)), `[[`, "mw"), ignore_attr = TRUE)
  expect_identical(df$dct, vapply(as.list(io_set(3)), `[[`, "", "dct"), ignore_attr = TRUE)
  expect_identical(nrow(as.data.frame(signature_set(list()))), 0L)
})

test_that("a data frame reads as the list of its rows would, by the same rules", {
  rows <- list(
    list(dct = "0x1f", mw = c(1L, 300L, -1L), rd = c(TRUE, NA), hstrada = c(2.7, 3)),
    list(dct = "0XAB", mw = integer(), rd = as.raw(c(9, 8)), hstrada = 0L)
  )
  df <- data.frame(dct = c("0x1f", "0XAB"), row.names = c("first", "second"))
  df$mw <- list(c(1L, 300L, -1L), integer())
  df$rd <- list(c(TRUE, NA), as.raw(c(9, 8)))
  df$hstrada <- list(c(2.7, 3), 0L)
  names(rows) <- c("first", "second")
  expect_identical(signature_set(df), signature_set(rows))
  # Text columns: the same bytes, low 8 bits of each integer.
  text <- data.frame(name = c("first", "second"), dct = df$dct, mw = c("1 300 -1", ""),
                     rd = c("1 0", "9 8"), hstrada = c("2 3", " 0 "))
  expect_identical(signature_set(text), signature_set(rows))
  # Automatic row names give no names.
  expect_null(names(signature_set(text[c("dct", "mw", "rd", "hstrada")])))
})

test_that("a member that cannot be read is named, with the usual message", {
  df <- data.frame(name = c("a", "clip"), dct = c("1", "2"))
  df$mw <- list(1L, "x")
  df$rd <- list(1L, 2L)
  df$hstrada <- list(1L, 2L)
  e <- caught(signature_set(df))
  expect_s3_class(e, "ferrolune_member_error")
  expect_identical(conditionMessage(e), "member 2 (\"clip\"): not compatible with requested type")
  df$mw <- list(1L, 2L)
  df$dct <- list("1", c("2", "3"))
  expect_identical(conditionMessage(caught(signature_set(df))),
                   "member 2 (\"clip\"): expecting a single value")
})

test_that("bad byte texts are all reported with member, column and token", {
  df <- data.frame(name = c("a", "clip", "c"), dct = c("1", "2", "3"),
                   mw = c("1 2", "3 x 4 y", "5"), rd = c("", NA, ""), hstrada = c("1", "2", "3.0"))
  e <- caught(signature_set(df))
  expect_s3_class(e, "ferrolune_parse_error")
  expect_identical(e$problems$row, c(2, 2, 2, 3))
  expect_identical(e$problems$column, c("mw", "mw", "rd", "hstrada"))
  expect_identical(e$problems$token, c(2, 4, NA, 1))
  expect_match(conditionMessage(e), "member 2 (\"clip\"), column \"mw\", token 2: \"x\" is not a byte",
               fixed = TRUE)
  expect_match(conditionMessage(e), "column \"rd\": NA where a text of bytes is needed", fixed = TRUE)
})

test_that("missing columns and columns of the wrong type are refused", {
  df <- as.data.frame(io_set(2), bytes = "text")
  e <- caught(signature_set(df[c("dct", "mw")]))
  expect_s3_class(e, "ferrolune_column_error")
  expect_s3_class(e, "ferrolune_error")
  expect_identical(conditionMessage(e), "the data frame has no columns `rd`, `hstrada`")
  bad <- df
  bad$mw <- 1:2
  expect_match(conditionMessage(caught(signature_set(bad))),
               "column `mw` of the data frame must be a list of integer or raw vectors or text")
  bad <- df
  bad$dct <- c(1, 2)
  expect_s3_class(caught(signature_set(bad)), "ferrolune_column_error")
  bad <- df
  bad$name <- 1:2
  expect_s3_class(caught(signature_set(bad)), "ferrolune_column_error")
  # A factor is read as its labels.
  f <- df
  f$dct <- factor(f$dct)
  expect_identical(signature_set(f), signature_set(df))
})

test_that("the comparison functions take a data frame as a set of its rows", {
  s <- io_set(6)
  df <- as.data.frame(s, bytes = "text")
  expect_identical(video_distances(df, s, c("dct", "mw")), video_distances(s, s, c("dct", "mw")))
  expect_identical(video_dist(df[1:3, ], "dct"), video_dist(s[1:3], "dct"))
  expect_identical(length(signature_set(df[0, ])), 0L)
})

test_that("hash texts in a data frame take the files' strict rule", {
  # Each of these read as 0x0 once (and so as copies of one another).
  bad <- c("", "garbage", "0x", "-5", "NaN", NA, "0x12345678901234567", "ab zz")
  df <- data.frame(name = paste0("m", seq_along(bad)), dct = bad, mw = "1", rd = "", hstrada = "")
  for (form in c("character", "list")) {
    if (form == "list") df$dct <- as.list(bad)
    e <- caught(signature_set(df))
    expect_s3_class(e, "ferrolune_parse_error")
    expect_identical(e$problems$row, as.numeric(seq_along(bad)), info = form)
    expect_identical(unique(e$problems$column), "dct")
    expect_match(conditionMessage(e), "member 2 (\"m2\"), column \"dct\": \"garbage\" is not a 64-bit hexadecimal hash",
                 fixed = TRUE)
    expect_identical(e$problems$problem[[6]], "NA where a hash text is needed")
  }
  # A single signature as a list keeps the lenient reading of video_distance().
  expect_identical(video_distance(list(dct = "garbage", mw = 1L, rd = 1L, hstrada = 1L),
                                  list(dct = "0x0", mw = 1L, rd = 1L, hstrada = 1L))[[1]], 0)
})

test_that("columns read.csv() made numbers say to read them as text", {
  s <- io_set(4)
  f <- tempfile(fileext = ".csv")
  utils::write.csv(as.data.frame(s, bytes = "text"), f, row.names = FALSE)
  e <- caught(signature_set(utils::read.csv(f)))  # the hex becomes a double
  expect_s3_class(e, "ferrolune_column_error")
  expect_match(conditionMessage(e), "column `dct` of the data frame must hold hash texts (character), not double vector",
               fixed = TRUE)
  expect_match(conditionMessage(e), "colClasses = \"character\"", fixed = TRUE)
  expect_identical(signature_set(utils::read.csv(f, colClasses = "character")), s)
  one_byte <- data.frame(dct = "0x1", mw = 7L, rd = "", hstrada = "")
  expect_match(conditionMessage(caught(signature_set(one_byte))), "colClasses", fixed = TRUE)
})

test_that("a row of a data frame of signatures is a signature to video_distance()", {
  s <- signature_set(ferrolune_samples())
  want <- video_distance(s[[1]], s[[2]])
  for (bytes in c("integer", "raw", "text")) {
    df <- as.data.frame(s, bytes = bytes)
    expect_identical(video_distance(df[1, ], df[2, ]), want, info = bytes)
    expect_identical(video_distance(df[1, ], s[[2]]), want, info = bytes)
  }
  bad <- as.data.frame(s[1:2], bytes = "text")
  bad$mw[[1]] <- "1 x"
  expect_s3_class(tryCatch(video_distance(bad[1, ], bad[2, ]), error = identity), "ferrolune_parse_error")
})

test_that("a member lacking descriptors is named with what it lacks", {
  cases <- list(
    list(x = list(list(dct = "0x1")), lacks = "`mw`, `rd`, `hstrada`"),
    list(x = list(a = list(dct = "0x1", mw = 1:3, rd = 1L)), lacks = "`hstrada`")
  )
  for (k in cases) {
    e <- tryCatch(signature_set(k$x), error = identity)
    expect_s3_class(e, c("ferrolune_member_error", "ferrolune_error", "Rcpp::index_out_of_bounds"))
    expect_identical(e$reason, "index out of bounds")
    expect_match(conditionMessage(e), paste0("^member 1.*: index out of bounds: it has no ", k$lacks))
  }
  e <- tryCatch(near_duplicates(list(list(dct = "0x1")), within = c(dct = 1)), error = identity)
  expect_match(conditionMessage(e), "it has no `mw`", fixed = TRUE)
})
