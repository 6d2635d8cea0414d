/* The floors the benchmarks measure against; no part of the package.
 *
 *  - ferrolune_bench_floor: the floor for one .Call from R, a two-argument
 *    routine that does nothing but return numeric(5). Built by
 *    bench/video_distance.R into build/bench and loaded there.
 *  - the scan floors: the positions of the bare 64-bit codes within a
 *    radius of one code, by the shortest loops the machine allows: a plain
 *    scalar loop with the POPCNT instruction, and an AVX-512 loop with
 *    VPOPCNTQ and a compare mask (8 codes per instruction). In plain C,
 *    compiled for those instructions by target attributes; for R as
 *    ferrolune_bench_scan_popcnt and ferrolune_bench_scan_vpopcntq (codes
 *    and query as raw vectors of 8 bytes per code, least significant byte
 *    first; 1-based positions back), and for bench/kernels_bench.cpp, which
 *    compiles this file with FERROLUNE_FLOOR_NO_R. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>

/* Whether this CPU (and its system) runs the AVX-512 loop. */
int ferrolune_floor_has_vpopcntq(void) {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
}

__attribute__((target("popcnt"))) size_t ferrolune_floor_scan_popcnt(const uint64_t* codes,
                                                                     size_t n, uint64_t q,
                                                                     int radius, int64_t* hits) {
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (__builtin_popcountll(codes[i] ^ q) <= radius) hits[k++] = (int64_t)i;
  }
  return k;
}

__attribute__((target("avx512f,avx512vpopcntdq"))) size_t ferrolune_floor_scan_vpopcntq(
    const uint64_t* codes, size_t n, uint64_t q, int radius, int64_t* hits) {
  const __m512i qv = _mm512_set1_epi64((long long)q), rv = _mm512_set1_epi64(radius);
  size_t k = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i d = _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_loadu_si512(codes + i), qv));
    for (unsigned m = _mm512_cmple_epi64_mask(d, rv); m != 0; m &= m - 1) {
      hits[k++] = (int64_t)(i + (size_t)__builtin_ctz(m));
    }
  }
  for (; i < n; ++i) {
    if (__builtin_popcountll(codes[i] ^ q) <= radius) hits[k++] = (int64_t)i;
  }
  return k;
}
#endif

#ifndef FERROLUNE_FLOOR_NO_R
#include <R.h>
#include <Rinternals.h>

SEXP ferrolune_bench_floor(SEXP a, SEXP b) {
  (void)a;
  (void)b;
  SEXP out = allocVector(REALSXP, 5);
  memset(REAL(out), 0, 5 * sizeof(double));
  return out;
}

#if defined(__GNUC__) && defined(__x86_64__)
typedef size_t (*scan_loop)(const uint64_t*, size_t, uint64_t, int, int64_t*);

static SEXP scan_with(scan_loop loop, SEXP codes, SEXP query, SEXP radius) {
  if (TYPEOF(codes) != RAWSXP || XLENGTH(codes) % 8 != 0 || TYPEOF(query) != RAWSXP ||
      XLENGTH(query) != 8 || TYPEOF(radius) != INTSXP || XLENGTH(radius) != 1) {
    error("expecting raw codes, one raw code and an integer radius");
  }
  const size_t n = (size_t)XLENGTH(codes) / 8;
  uint64_t q = 0;
  for (int b = 0; b < 8; ++b) q |= (uint64_t)RAW(query)[b] << (8 * b);
  /* The codes as this machine's 64-bit values (x86-64 stores them least
   * significant byte first, as they are given). */
  const uint64_t* c = (const uint64_t*)RAW(codes);
  int64_t* hits = (int64_t*)R_alloc(n + 1, sizeof(int64_t));
  const size_t k = loop(c, n, q, INTEGER(radius)[0], hits);
  SEXP out = PROTECT(allocVector(INTSXP, (R_xlen_t)k));
  for (size_t i = 0; i < k; ++i) INTEGER(out)[i] = (int)hits[i] + 1;
  UNPROTECT(1);
  return out;
}

SEXP ferrolune_bench_scan_popcnt(SEXP codes, SEXP query, SEXP radius) {
  return scan_with(ferrolune_floor_scan_popcnt, codes, query, radius);
}

SEXP ferrolune_bench_scan_vpopcntq(SEXP codes, SEXP query, SEXP radius) {
  if (!ferrolune_floor_has_vpopcntq()) error("this CPU has no AVX-512 VPOPCNTQ");
  return scan_with(ferrolune_floor_scan_vpopcntq, codes, query, radius);
}
#endif
#endif
