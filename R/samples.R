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
  as.list(read_signatures(system.file("extdata", "samples.tsv", package = "Ferrolune",
                                      mustWork = TRUE)))
}
