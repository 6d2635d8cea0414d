#' Ferrolune: exact distances between video signatures
#'
#' People who hunt near-duplicate videos compute a video signature per video
#' (four descriptors) and ask how far apart two signatures are.
#' [video_distance()] compares two signatures descriptor by descriptor;
#' [ferrolune_samples()] gives a small bundled set to try it on.
#'
#' Start with the vignette, `vignette("finding-near-duplicates", package =
#' "Ferrolune")`: from a file or a database table of signatures to groups of
#' near-duplicates, with the limits that decide what is "near" and plots of
#' the distances.
#'
#' Collections of signatures are read once into a [signature_set()] (from a
#' list, a data frame, a file with [read_signatures()] or a database with
#' [read_signatures_db()]) and compared many at a time with
#' [video_distances()], [video_dist()] (for [stats::hclust()]) and
#' [cluster_video_distances()]; [plot()][plot.ferrolune] draws the distances
#' of the pairs and the groups.
#'
#' The searches find what is near without computing every pair:
#' [near_duplicates()] gives the pairs within limits such as `c(dct = 12, mw
#' = 0.2, rd = 0.2)` (an exact index on the `dct` hashes replaces the scan
#' when it pays), [duplicate_groups()] the groups those pairs make (from a
#' set, or from the pairs already found), and [nearest_videos()] each
#' member's nearest members whatever their distance. They run on threads,
#' answer interrupts, and spread over the workers of a `future` plan.
#'
#' A collection that grows (an archive of known videos checked against each
#' day's uploads) is kept on disk with its index by [open_archive()]:
#' [archive_add()], [archive_remove()], [archive_compact()],
#' [archive_verify()] and [archive_refresh()]; every search takes an archive
#' where it takes a set. See `vignette("signature-archive", package =
#' "Ferrolune")`.
#'
#' The searches and comparisons run on threads: by default on every core of
#' the machine, or on what `options(ferrolune.threads = n)` or the
#' environment variable `FERROLUNE_THREADS` say, and on 2 under `R CMD
#' check` (`_R_CHECK_LIMIT_CORES_`), never on more than the machine has
#' ([ferrolune_threads()] gives the number). Long runs show a progress bar,
#' in `Rscript` logs too (see [near_duplicates()]); `options(ferrolune.progress
#' = FALSE)` turns it off.
#'
#' The comparisons run in C++ and are exact to the last bit. The package's
#' shared library also exports them for native callers: `hatol`,
#' `ph_hamming_distance`, `ph_hamming_distance_64bit` (C linkage) and
#' `ph_bitcount8`, `ph_hammingdistance2`, `ph_crosscorr` (C++ linkage, with
#' the record `ph_digest`), declared in the headers installed with the
#' package (`system.file("include", package = "Ferrolune")`).
#'
#' Every error the package raises has the class `ferrolune_error` after a
#' specific class (such as `ferrolune_argument_error`,
#' `ferrolune_parse_error`, `ferrolune_damaged_set_error`,
#' `ferrolune_size_error` or `ferrolune_memory_error`), so that
#' `tryCatch(..., ferrolune_error = )` catches them all; only
#' [video_distance()]'s own conditions keep exactly the classes it documents.
#' The call of each (`conditionCall()`, printed as "Error in ...") is the
#' call of the package's function that was called, as R's own errors name
#' theirs.
#'
#' @useDynLib Ferrolune, .registration = TRUE
#' @keywords internal
"_PACKAGE"
