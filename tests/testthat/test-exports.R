test_that("the library exports exactly the comparison functions and the .Call entry points", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not installed")
  so <- system.file("libs", paste0("Ferrolune", .Platform$dynlib.ext), package = "Ferrolune")
  expect_true(file.exists(so))
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  fields <- strsplit(trimws(out), "[[:space:]]+")
  code <- vapply(fields, function(f) length(f) == 3 && f[2] %in% c("T", "W"), TRUE)
  symbols <- sort(vapply(fields[code], `[[`, "", 3))
  expect_identical(symbols, sort(c(
    "VideoDistance", "hatol",
    # the signature-set entry points, found by name as VideoDistance is
    "FerroluneSetPrepare", "FerroluneSetSubset", "FerroluneSetDistances", "FerroluneSetConcat",
    "FerroluneSetDecode", "FerroluneSetInfo", "FerroluneSetRename", "FerroluneConstants",
    "FerroluneSetMatch",
    "ph_hamming_distance", "ph_hamming_distance_64bit",
    # the search entry points
    "FerroluneNearDuplicates", "FerroluneNearestVideos", "FerroluneDuplicateLabels",
    "FerroluneUnionLabels", "FerroluneSearchCost",
    "FerroluneSetFromColumns", "FerroluneSetReadTable", "FerroluneSetWriteTable",
    "FerroluneSetColumns",
    # the archive entry points
    "FerroluneArchiveOpen", "FerroluneArchiveClose", "FerroluneArchiveIsOpen", "FerroluneArchiveInfo",
    "FerroluneArchiveNames", "FerroluneArchiveSubset", "FerroluneArchiveAdd", "FerroluneArchiveRemove",
    "FerroluneArchiveCompact", "FerroluneArchiveVerify", "FerroluneArchiveNearDuplicates",
    "FerroluneArchiveNearest", "FerroluneArchiveLabels",
    "_Z12ph_bitcount8h",                # ph_bitcount8(unsigned char)
    "_Z19ph_hammingdistance2PhiS_i",    # (unsigned char*, int, unsigned char*, int)
    "_Z12ph_crosscorrRK9ph_digestS1_Rdd" # (const ph_digest&, const ph_digest&, double&, double)
  )))
})

test_that("VideoDistance is found by name through .Call", {
  s <- sig()
  expect_identical(.Call("VideoDistance", s, s, PACKAGE = "Ferrolune"), c(0, 0, 0, 0, 0))
})
