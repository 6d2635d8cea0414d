/* Helpers of the data-frame benchmark (bench/search.R), compiled with
 * R CMD SHLIB into the build directory, never part of the package:
 *
 *  - ferrolune_bench_text(bytes, width): the members' bytes as text of
 *    blank-separated decimal bytes, `width` bytes per member;
 *  - ferrolune_bench_hex(dct): the 64-bit values (8 bytes each, least
 *    significant first) as 16 hexadecimal digits;
 *  - ferrolune_bench_read_columns(dct, mw, rd, hstrada): the peer of
 *    signature_set() on a data frame: one pass reading the four columns
 *    into the packed parts of a set (dct, mw, mw_len, rd, rd_len, hstrada,
 *    hstrada_len), with no checks beyond what reading needs.
 */
#include <R.h>
#include <Rinternals.h>
#include <stdlib.h>
#include <string.h>

SEXP ferrolune_bench_text(SEXP bytes, SEXP width) {
  int w = asInteger(width);
  R_xlen_t n = XLENGTH(bytes) / w;
  const unsigned char* p = RAW(bytes);
  char* buf = R_alloc((size_t)w * 4 + 1, 1);
  SEXP out = PROTECT(allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; i++) {
    char* q = buf;
    for (int k = 0; k < w; k++) {
      unsigned v = p[i * w + k];
      if (k) *q++ = ' ';
      if (v >= 100) *q++ = (char)('0' + v / 100);
      if (v >= 10) *q++ = (char)('0' + v / 10 % 10);
      *q++ = (char)('0' + v % 10);
    }
    SET_STRING_ELT(out, i, mkCharLenCE(buf, (int)(q - buf), CE_NATIVE));
  }
  UNPROTECT(1);
  return out;
}

SEXP ferrolune_bench_hex(SEXP dct) {
  static const char digit[] = "0123456789abcdef";
  R_xlen_t n = XLENGTH(dct) / 8;
  const unsigned char* p = RAW(dct);
  SEXP out = PROTECT(allocVector(STRSXP, n));
  char buf[16];
  for (R_xlen_t i = 0; i < n; i++) {
    for (int k = 0; k < 8; k++) {
      unsigned v = p[i * 8 + 7 - k];
      buf[2 * k] = digit[v >> 4];
      buf[2 * k + 1] = digit[v & 15];
    }
    SET_STRING_ELT(out, i, mkCharLenCE(buf, 16, CE_NATIVE));
  }
  UNPROTECT(1);
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* One byte column: the bytes of every text back to back and one count per
 * member. The bytes go to a buffer sized by the texts' lengths (a text of
 * L characters holds at most (L + 1) / 2 bytes), then to the raw vector. */
static SEXP read_bytes(SEXP col, SEXP* len_out) {
  R_xlen_t n = XLENGTH(col);
  size_t cap = 0;
  for (R_xlen_t i = 0; i < n; i++) cap += ((size_t)LENGTH(STRING_ELT(col, i)) + 1) / 2;
  unsigned char* buf = malloc(cap ? cap : 1);
  if (!buf) error("out of memory");
  SEXP len = PROTECT(allocVector(INTSXP, n));
  int* lens = INTEGER(len);
  size_t used = 0;
  for (R_xlen_t i = 0; i < n; i++) {
    const char* s = CHAR(STRING_ELT(col, i));
    int count = 0;
    while (*s) {
      while (*s == ' ' || *s == '\t') s++;
      if (!*s) break;
      unsigned v = 0;
      while (*s >= '0' && *s <= '9') v = v * 10 + (unsigned)(*s++ - '0');
      buf[used++] = (unsigned char)(v & 255u);
      count++;
      while (*s && *s != ' ' && *s != '\t') s++;
    }
    lens[i] = count;
  }
  SEXP out = allocVector(RAWSXP, (R_xlen_t)used);
  memcpy(RAW(out), buf, used);
  free(buf);
  *len_out = len;
  UNPROTECT(1);
  return out;
}

SEXP ferrolune_bench_read_columns(SEXP dct, SEXP mw, SEXP rd, SEXP hstrada) {
  R_xlen_t n = XLENGTH(dct);
  SEXP out = PROTECT(allocVector(VECSXP, 7));
  SEXP names = PROTECT(allocVector(STRSXP, 7));
  const char* nm[] = {"dct", "mw", "mw_len", "rd", "rd_len", "hstrada", "hstrada_len"};
  for (int k = 0; k < 7; k++) SET_STRING_ELT(names, k, mkChar(nm[k]));
  setAttrib(out, R_NamesSymbol, names);

  SEXP d = allocVector(RAWSXP, n * 8);
  SET_VECTOR_ELT(out, 0, d);
  unsigned char* dp = RAW(d);
  for (R_xlen_t i = 0; i < n; i++) {
    const char* s = CHAR(STRING_ELT(dct, i));
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
    unsigned long long v = 0;
    int h;
    while ((h = hex_value(*s)) >= 0) {
      v = (v << 4) | (unsigned)h;
      s++;
    }
    for (int k = 0; k < 8; k++) dp[i * 8 + k] = (unsigned char)(v >> (8 * k));
  }
  SEXP cols[3] = {mw, rd, hstrada};
  for (int c = 0; c < 3; c++) {
    SEXP len;
    SEXP bytes = PROTECT(read_bytes(cols[c], &len));
    SET_VECTOR_ELT(out, 1 + 2 * c, bytes);
    SET_VECTOR_ELT(out, 2 + 2 * c, len);
    UNPROTECT(1);
  }
  UNPROTECT(2);
  return out;
}
