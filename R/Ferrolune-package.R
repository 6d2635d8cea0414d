#' Ferrolune: exact distances between video signatures
#'
#' People who hunt near-duplicate videos compute a video signature per video
#' (four descriptors) and ask how far apart two signatures are.
#' [video_distance()] compares two signatures descriptor by descriptor;
#' [ferrolune_samples()] gives a small bundled set to try it on.
#'
#' The comparisons run in C++ and are exact to the last bit. The package's
#' shared library also exports them for native callers: `hatol`,
#' `ph_hamming_distance`, `ph_hamming_distance_64bit` (C linkage) and
#' `ph_bitcount8`, `ph_hammingdistance2`, `ph_crosscorr` (C++ linkage, with
#' the record `ph_digest`), declared in the headers installed with the
#' package (`system.file("include", package = "Ferrolune")`).
#'
#' Collections of signatures are read once into a [signature_set()] and
#' compared many at a time with [video_distances()], [video_dist()] (for
#' [stats::hclust()]) and [cluster_video_distances()].
#'
#' @useDynLib Ferrolune VideoDistance FerroluneSetPrepare FerroluneSetSubset
#'   FerroluneSetDistances
#' @importFrom Rcpp evalCpp
#' @keywords internal
"_PACKAGE"
