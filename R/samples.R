#' Read video signatures from a tab-separated file
#'
#' Reads signatures stored one per line: a header line, then columns `name`,
#' `dct` (hexadecimal text), and `mw`, `rd`, `hstrada`, each a
#' blank-separated list of integers.
#'
#' @param file Path of the file.
#' @return A named list of signatures, each a list with elements `dct`,
#'   `mw`, `rd` and `hstrada`, ready for [video_distance()].
#' @seealso [ferrolune_samples()] for the bundled sample signatures.
#' @examples
#' sigs <- read_signatures(system.file("extdata", "samples.tsv", package = "Ferrolune"))
#' names(sigs)
#' @export
read_signatures <- function(file) {
  tab <- utils::read.delim(file, colClasses = "character", quote = "", comment.char = "",
                           na.strings = character())
  missing <- setdiff(c("name", "dct", "mw", "rd", "hstrada"), names(tab))
  if (length(missing)) {
    abort_ferrolune(sprintf("`file` (%s) lacks the column%s %s", encodeString(file, quote = "\""),
                            if (length(missing) == 1) "" else "s", paste(missing, collapse = ", ")),
                    "ferrolune_file_error", file = file, missing = missing)
  }
  ints <- function(text) {
    text <- trimws(text)
    if (!nzchar(text)) return(integer())
    as.integer(strsplit(text, "[[:space:]]+")[[1]])
  }
  sigs <- lapply(seq_len(nrow(tab)), function(i) {
    list(dct = tab$dct[[i]], mw = ints(tab$mw[[i]]), rd = ints(tab$rd[[i]]),
         hstrada = ints(tab$hstrada[[i]]))
  })
  names(sigs) <- tab$name
  sigs
}

#' Sample video signatures
#'
#' A small synthetic set bundled with the package: four source videos
#' (`beach`, `city`, `forest`, `concert`), near-duplicate variants of each
#' (`_reencoded`, `_cropped`, and `_trimmed` for two of them, whose `rd`
#' digest is cyclically shifted), and four unrelated videos. The script that
#' made them is `data-raw/make-samples.R` in the package's sources.
#'
#' @return A named list of 18 signatures.
#' @examples
#' s <- ferrolune_samples()
#' video_distance(s$beach, s$beach_reencoded)
#' video_distance(s$beach, s$unrelated_1)
#' @export
ferrolune_samples <- function() {
  read_signatures(system.file("extdata", "samples.tsv", package = "Ferrolune", mustWork = TRUE))
}
