# read_signatures() and write_signatures(): exact round trips, and every
# fault of a file reported with its line and column, nothing returned.

test_that("a set written and read back is identical, as TSV and as CSV", {
  for (named in c(TRUE, FALSE)) {
    s <- io_set(named = named)
    for (sep in c("\t", ",", ";", "|")) {
      f <- tempfile()
      expect_identical(write_signatures(s, f, sep = sep), f)
      expect_identical(read_signatures(f, sep = sep), s)
    }
  }
  empty <- signature_set(list())
  f <- tempfile()
  write_signatures(empty, f)
  expect_identical(length(read_signatures(f)), 0L)
})

test_that("a file whose read could stop at any line ending unseen still reads whole", {
  # Lines of 256 bytes: every power-of-two offset from 256 on is a line
  # ending, where a read cut short leaves no partial line to show it. Every
  # row must be there all the same.
  set.seed(11)
  n <- 2047L
  hex <- c(0:9, letters[1:6])
  sigs <- lapply(seq_len(n), function(i) {
    list(dct = paste0("0x", paste(sample(hex, 16, TRUE), collapse = "")), mw = sample(0:255, 20, TRUE),
         rd = sample(0:255, 10, TRUE), hstrada = sample(0:255, 10, TRUE))
  })
  names(sigs) <- sprintf("clip%04d", seq_len(n))
  line <- function(fields) {
    l <- paste(fields, collapse = "\t")
    paste0(l, strrep(" ", 255L - nchar(l)), "\n")   # blanks end a byte text or a header name
  }
  text <- c(line(c("name", "dct", "mw", "rd", "hstrada")),
            vapply(seq_len(n), function(i) {
              s <- sigs[[i]]
              line(c(names(sigs)[[i]], s$dct, paste(s$mw, collapse = " "), paste(s$rd, collapse = " "),
                     paste(s$hstrada, collapse = " ")))
            }, ""))
  expect_true(all(nchar(text) == 256L))
  f <- tempfile()
  writeBin(charToRaw(paste(text, collapse = "")), f)
  expect_identical(file.size(f), 2^19)
  expect_identical(read_signatures(f), signature_set(sigs))
  unlink(f)
})

test_that("the bundled samples read the same as a list of their signatures", {
  f <- system.file("extdata", "samples.tsv", package = "Ferrolune")
  s <- read_signatures(f)
  tab <- utils::read.delim(f, colClasses = "character")
  ints <- function(t) if (nzchar(trimws(t))) as.integer(strsplit(trimws(t), " +")[[1]]) else integer()
  ref <- Map(function(d, m, r, h) list(dct = d, mw = ints(m), rd = ints(r), hstrada = ints(h)),
             tab$dct, tab$mw, tab$rd, tab$hstrada)
  names(ref) <- tab$name
  expect_identical(s, signature_set(ref))
  expect_identical(ferrolune_samples(), as.list(s))
})

test_that("columns of other names are skipped, as signature_set() skips them in a data frame", {
  f <- text_file(c(paste0("uploaded\t", header, "\tsource"), "2027-01-01\ta\t0x1\t1 2\t3\t4\tcam 1",
                   "2027-01-02\tb\t0x2\t\t\t\t"))
  df <- data.frame(uploaded = c("2027-01-01", "2027-01-02"), name = c("a", "b"), dct = c("0x1", "0x2"),
                   mw = c("1 2", ""), rd = c("3", ""), hstrada = c("4", ""), source = c("cam 1", ""))
  expect_identical(read_signatures(f), signature_set(df))
  expect_identical(names(read_signatures(f)), c("a", "b"))
  # A byte-order mark before a quoted header (as spreadsheet programs save CSV).
  bom <- text_file(c("\ufeff\"name\",\"dct\",\"mw\",\"rd\",\"hstrada\"", "\"a\",\"0x1\",\"1 2\",\"3\",\"4\""),
                   ".csv", eol = "\r\n")
  expect_identical(read_signatures(bom, sep = ","), signature_set(df[1, ]))
})

test_that("columns in any order, CR LF, a byte order mark, empty lines, signed bytes", {
  f <- text_file(c("\ufeffhstrada,dct,mw,rd", "3 -1,0XAB,256 +7,", "", "  ,0x1,,1", ""), ".csv",
                 eol = "\r\n")
  s <- read_signatures(f, sep = ",")
  expect_null(names(s))
  expect_identical(as.list(s), list(
    list(dct = "0x00000000000000ab", mw = c(0L, 7L), rd = integer(), hstrada = c(3L, 255L)),
    list(dct = "0x0000000000000001", mw = integer(), rd = 1L, hstrada = integer())))
})

test_that("every fault is reported with its line, row and column, and nothing is read", {
  good <- "ok\t0x1\t1 2\t3\t4"
  cases <- list(
    list(c(header, good, "a\t0x1\t1 2x 3\t4\t5"), 3, "mw", 2, "\"2x\" is not a byte"),
    list(c(header, "a\tzz\t1\t2\t3"), 2, "dct", NA, "\"zz\" is not a 64-bit hexadecimal hash"),
    list(c(header, "a\t0x12345678901234567\t1\t2\t3"), 2, "dct", NA, "not a 64-bit"),
    list(c(header, "a\t0x1\t1 NA\t2\t3"), 2, "mw", 2, "\"NA\" is not a byte"),
    list(c(header, "a\t0x1\t1\t2\t2147483648"), 2, "hstrada", 1, "not a byte"),
    list(c(header, "a\t0x1\t1.5\t2\t3"), 2, "mw", 1, "not a byte"),
    list(c(header, good, "a\t0x1\t1"), 3, NA, NA, "3 fields where the header has 5"),
    list(c(header, "a\t0x1\t1\t2\t3\t4"), 2, NA, NA, "6 fields where the header has 5"),
    list(c(header, "a\"b\t0x1\t1\t2\t3"), 2, "name", NA, "a stray double quote in \"a\"b\""),
    list(c(header, "\"a\"x\t0x1\t1\t2\t3"), 2, "name", NA, "a stray double quote"),
    list(c(header, "a\t0x1\t1\t2\t\"3"), 2, NA, NA, "a quoted field that is never closed"),
    list(c(header, "\xe9t\xe9\t0x1\t1\t2\t3"), 2, "name", NA, "not valid UTF-8"),
    list(c("name\tdct\tmw\trd"), 1, NA, NA, "the header has no column \"hstrada\""),
    list(c("name\tdct\tmw\tmw\trd\thstrada"), 1, NA, NA, "the header repeats the column \"mw\"")
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    f <- text_file(cs[[1]])
    e <- caught(read_signatures(f))
    expect_s3_class(e, "ferrolune_parse_error")
    expect_s3_class(e, "ferrolune_error")
    expect_identical(e$file, f)
    expect_match(conditionMessage(e), f, fixed = TRUE)
    p <- e$problems[1, ]
    info <- paste("case", k)
    expect_identical(p$line, cs[[2]], info = info)
    expect_identical(p$column, as.character(cs[[3]]), info = info)
    expect_identical(p$token, as.numeric(cs[[4]]), info = info)
    expect_match(p$problem, cs[[5]], fixed = TRUE, info = info)
    expect_match(conditionMessage(e), paste0("line ", cs[[2]]), fixed = TRUE, info = info)
  }
})

test_that("all the faults of a file are listed, in file order", {
  f <- text_file(c(header, "a\t0x1\t1 x 3 y\t4\t5", "b\t0x2\t1", "c\tq\t1\t2\t3"))
  e <- caught(read_signatures(f))
  expect_identical(e$problems$line, c(2, 2, 3, 4))
  expect_identical(e$problems$token, c(2, 4, NA, NA))
  expect_identical(e$problems$text[1:2], c("x", "y"))
  expect_match(conditionMessage(e), "4 problems")
  many <- text_file(c(header, rep("a\t0x1\tx\t1\t1", 30)))
  e <- caught(read_signatures(many))
  expect_identical(nrow(e$problems), 30L)
  expect_match(conditionMessage(e), "and 25 more")
})

test_that("empty, binary, UTF-16, truncated and mis-separated files are refused clearly", {
  empty <- tempfile()
  file.create(empty)
  e <- caught(read_signatures(empty))
  expect_s3_class(e, "ferrolune_parse_error")
  expect_match(conditionMessage(e), "empty: it has no header line")

  bin <- tempfile()
  set.seed(3)
  writeBin(c(charToRaw(paste0(header, "\n")), as.raw(sample(0:255, 4000, TRUE))), bin)
  e <- caught(read_signatures(bin))
  expect_s3_class(e, "ferrolune_parse_error")
  expect_gt(nrow(e$problems), 0)

  utf16 <- tempfile()
  writeBin(c(as.raw(c(0xff, 0xfe)), as.raw(rbind(charToRaw(header), as.raw(0)))), utf16)
  expect_match(conditionMessage(caught(read_signatures(utf16))), "UTF-16")

  # A file cut short, in the middle of a line or of a field.
  s <- io_set()
  whole <- tempfile()
  write_signatures(s, whole)
  bytes <- readBin(whole, "raw", file.size(whole))
  cut <- tempfile()
  for (keep in c(length(bytes) %/% 2, length(bytes) - 1)) {
    writeBin(bytes[seq_len(keep)], cut)
    e <- caught(read_signatures(cut))
    expect_s3_class(e, "ferrolune_parse_error")
    expect_match(conditionMessage(e), "no line ending: the file may be cut short")
  }

  # A header without its line ending is a file cut short too, not an empty set.
  writeBin(charToRaw(header), cut)
  expect_match(conditionMessage(caught(read_signatures(cut))), "line 1: the last line has no line ending")

  # Compressed files as people keep them read as the text they hold; their
  # faults name the file given.
  for (open in list(gzfile, bzfile, xzfile)) {
    z <- tempfile(fileext = ".tsv.z")
    con <- open(z, "wb")
    writeBin(bytes, con)
    close(con)
    expect_identical(read_signatures(z), s)
    con <- open(z, "wb")
    writeBin(bytes[seq_len(length(bytes) - 1)], con)
    close(con)
    e <- caught(read_signatures(z))
    expect_s3_class(e, "ferrolune_parse_error")
    expect_identical(e$file, z)
    expect_match(conditionMessage(e), z, fixed = TRUE)
  }
  # A damaged gzip stream is the file's error; a zip archive is refused.
  gz <- tempfile(fileext = ".tsv.gz")
  con <- gzfile(gz, "wb")
  writeBin(rep(bytes, 50), con)
  close(con)
  packed <- readBin(gz, "raw", file.size(gz))
  writeBin(packed[seq_len(length(packed) %/% 2)], gz)
  expect_s3_class(caught(read_signatures(gz)), "ferrolune_error")
  zip <- tempfile(fileext = ".zip")
  writeBin(as.raw(c(0x50, 0x4b, 0x03, 0x04, rep(0, 30))), zip)
  e <- caught(read_signatures(zip))
  expect_s3_class(e, "ferrolune_file_error")
  expect_match(conditionMessage(e), "zip-compressed; uncompress it first")

  csv <- tempfile()
  write_signatures(s, csv, sep = ",")
  e <- caught(read_signatures(csv))
  expect_match(conditionMessage(e), "try sep = \",\"", fixed = TRUE)
})

test_that("arguments and unreadable paths give classed errors", {
  missing <- file.path(tempdir(), "no-such-file.tsv")
  e <- caught(read_signatures(missing))
  expect_s3_class(e, "ferrolune_file_error")
  expect_match(conditionMessage(e), "no-such-file.tsv': no such file", fixed = TRUE)
  expect_s3_class(caught(read_signatures(tempdir())), "ferrolune_file_error")
  for (bad in list(NA_character_, c("a", "b"), 1, "")) {
    expect_s3_class(caught(read_signatures(bad)), "ferrolune_argument_error")
  }
  for (bad in list(" ", "ab", NA, 9)) {
    e <- caught(read_signatures(system.file("extdata", "samples.tsv", package = "Ferrolune"), sep = bad))
    expect_s3_class(e, "ferrolune_argument_error")
    expect_match(conditionMessage(e), "`sep` must be")
  }
})

test_that("files written by write.csv() and write.table() read, quotes and row names included", {
  s <- io_set(6)
  names(s)[1:4] <- c("a,b", "say \"hi\"", "two\nlines", "tab\there")
  df <- as.data.frame(s, bytes = "text")
  f <- tempfile(fileext = ".csv")
  utils::write.csv(df, f)  # quoted fields, a first column of row names
  expect_identical(read_signatures(f, sep = ","), s)
  utils::write.csv(df, f, row.names = FALSE)
  expect_identical(read_signatures(f, sep = ","), s)
  utils::write.table(df, f, sep = "\t", row.names = FALSE, qmethod = "double")
  expect_identical(read_signatures(f), s)
  # Our own writer quotes only the names that need it, and reads back.
  for (sep in c("\t", ",", ";", "|")) {
    write_signatures(s, f, sep = sep)
    expect_identical(read_signatures(f, sep = sep), s, info = sep)
  }
  lines <- readLines(f)
  expect_identical(sum(startsWith(lines, "\"")), 2L)  # "say ""hi""" and the two lines
})

test_that("names that would not read back as they are are refused when writing", {
  s <- io_set(3)
  bad <- list(c("a", NA, "d"), c("a", "b", "\xff\xfe"))
  bytes <- c("a", "b", "\xe9t\xe9")
  Encoding(bytes) <- "bytes"  # the ASCII names stay as they are
  bad <- c(bad, list(bytes))
  for (nm in bad) {
    names(s) <- nm
    f <- tempfile()
    e <- caught(write_signatures(s, f))
    expect_s3_class(e, "ferrolune_write_error")
    expect_match(conditionMessage(e), "member [23].*its name is (NA|not valid UTF-8|in \"bytes\" encoding)")
    expect_false(file.exists(f))
  }
  # Latin-1 names are written as UTF-8 and read back equal.
  latin <- c("caf\xe9", "b", "c")
  Encoding(latin) <- "latin1"
  names(s) <- latin
  f <- tempfile()
  write_signatures(s, f)
  expect_identical(names(read_signatures(f)), enc2utf8(latin))
})

test_that("a 100 MB single line is refused quickly with a short message", {
  skip_on_cran()  # run by make test, not again inside R CMD check
  f <- tempfile()
  writeBin(charToRaw(strrep("x", 1e8)), f)
  e <- caught(read_signatures(f))
  expect_s3_class(e, "ferrolune_parse_error")
  expect_lt(nchar(conditionMessage(e)), 2000)
  expect_match(conditionMessage(e), "the header has no column \"dct\"", fixed = TRUE)
  # A 20 MB descriptor on one line reads whole.
  big <- paste(c(header, paste0("a\t0x1\t", strrep("7 ", 1e7), "\t\t")), collapse = "\n")
  writeBin(charToRaw(paste0(big, "\n")), f)
  s <- read_signatures(f)
  expect_identical(format(s), c(a = "dct 0x0000000000000001, mw 10000000, rd 0, hstrada 0 bytes"))
  unlink(f)
})
