/* The floor for one .Call from R: a two-argument routine that does nothing
 * but return numeric(5). Built by bench/video_distance.R into build/bench
 * and loaded there; it is no part of the package. */
#include <R.h>
#include <Rinternals.h>
#include <string.h>

SEXP ferrolune_bench_floor(SEXP a, SEXP b) {
  (void)a;
  (void)b;
  SEXP out = allocVector(REALSXP, 5);
  memset(REAL(out), 0, 5 * sizeof(double));
  return out;
}
