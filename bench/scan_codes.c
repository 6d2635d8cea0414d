/* The brute force the archive of 1e8 is checked against; no part of the
 * package. Every code of QUERIES.u8 (8 bytes a code) against every code of
 * CODES.u8, by a plain loop with the POPCNT instruction on as many threads
 * as OpenMP is given: writes OUT.i32, the pairs (query, code) within
 * RADIUS, 0-based, int32 little-endian, sorted by query then code. With
 * SKIP_SELF = 1 the queries are positions of CODES.u8 (QUERIES.i32, 0-based)
 * and each query's own position is left out, as a self-join leaves it out.
 *
 *   scan_codes CODES.u8 QUERIES.u8 RADIUS OUT.i32
 *   scan_codes CODES.u8 QUERIES.i32 RADIUS OUT.i32 1
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void* slurp(const char* path, size_t* bytes) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    perror(path);
    exit(1);
  }
  fseek(f, 0, SEEK_END);
  *bytes = (size_t)ftell(f);
  fseek(f, 0, SEEK_SET);
  void* p = malloc(*bytes ? *bytes : 1);
  if (!p || fread(p, 1, *bytes, f) != *bytes) {
    perror(path);
    exit(1);
  }
  fclose(f);
  return p;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: scan_codes CODES QUERIES RADIUS OUT [SKIP_SELF]\n");
    return 2;
  }
  size_t cb, qb;
  const uint64_t* codes = slurp(argv[1], &cb);
  const size_t n = cb / 8;
  const int radius = atoi(argv[3]);
  const int self = argc > 5 && atoi(argv[5]) == 1;
  void* qraw = slurp(argv[2], &qb);
  const size_t nq = self ? qb / 4 : qb / 8;
  uint64_t* q = malloc(nq * 8 + 8);
  for (size_t k = 0; k < nq; ++k)
    q[k] = self ? codes[((const int32_t*)qraw)[k]] : ((const uint64_t*)qraw)[k];
  int32_t** hits = calloc(nq, sizeof *hits);
  size_t* count = calloc(nq, sizeof *count);
#pragma omp parallel for schedule(dynamic, 1)
  for (size_t k = 0; k < nq; ++k) {
    size_t cap = 64, m = 0;
    int32_t* h = malloc(cap * 4);
    const uint64_t c = q[k];
    const int64_t own = self ? ((const int32_t*)qraw)[k] : -1;
    for (size_t j = 0; j < n; ++j) {
      if (__builtin_popcountll(codes[j] ^ c) <= radius && (int64_t)j != own) {
        if (m == cap) h = realloc(h, (cap *= 2) * 4);
        h[m++] = (int32_t)j;
      }
    }
    hits[k] = h;
    count[k] = m;
  }
  FILE* out = fopen(argv[4], "wb");
  size_t total = 0;
  for (size_t k = 0; k < nq; ++k) {
    for (size_t m = 0; m < count[k]; ++m) {
      int32_t pair[2] = {(int32_t)k, hits[k][m]};
      fwrite(pair, 4, 2, out);
    }
    total += count[k];
  }
  fclose(out);
  printf("%zu\n", total);
  return 0;
}
