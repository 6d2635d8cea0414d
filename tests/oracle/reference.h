// The plain reference loops of every measure, written as directly as the
// definitions read: one character, one bit, one product at a time, every sum
// in index order. Nothing here shares code with the functions under test.
// The native tests, the fuzz targets and the benchmarks all check against
// (or time beside) these.
#ifndef FERROLUNE_TESTS_ORACLE_REFERENCE_H
#define FERROLUNE_TESTS_ORACLE_REFERENCE_H

// Plain rounding of every product and sum, whatever the flags.
#include <cmath>
#include <cstdint>

#include "core/fp_contract.h"

namespace ref {

inline int digit_value(char c) {
  switch (c) {
    case '0':
      return 0;
    case '1':
      return 1;
    case '2':
      return 2;
    case '3':
      return 3;
    case '4':
      return 4;
    case '5':
      return 5;
    case '6':
      return 6;
    case '7':
      return 7;
    case '8':
      return 8;
    case '9':
      return 9;
    case 'a':
    case 'A':
      return 10;
    case 'b':
    case 'B':
      return 11;
    case 'c':
    case 'C':
      return 12;
    case 'd':
    case 'D':
      return 13;
    case 'e':
    case 'E':
      return 14;
    case 'f':
    case 'F':
      return 15;
    default:
      return -1;
  }
}

// Hash text to value: an optional "0x"/"0X" at the very start, then digits
// up to the first non-digit, value = value * 16 + digit modulo 2^64.
inline uint64_t hatol(const char* text) {
  if (text == nullptr) return 0;
  int pos = 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) pos = 2;
  uint64_t value = 0;
  while (digit_value(text[pos]) >= 0) {
    value = value * 16u + static_cast<uint64_t>(digit_value(text[pos]));
    ++pos;
  }
  return value;
}

// The same value found another way: the last 16 digits of the run, each
// placed at its own nibble.
inline uint64_t hatol_last16(const char* text) {
  if (text == nullptr) return 0;
  const char* start = text;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) start += 2;
  const char* end = start;
  while (digit_value(*end) >= 0) ++end;
  uint64_t value = 0;
  int nibble = 0;
  for (const char* c = end; c != start && nibble < 16; ++nibble) {
    --c;
    value |= static_cast<uint64_t>(digit_value(*c)) << (4 * nibble);
  }
  return value;
}

// Differing bits of two values, one bit position at a time.
inline int bit_distance(uint64_t a, uint64_t b) {
  int n = 0;
  for (int k = 0; k < 64; ++k) n += ((a >> k) & 1u) != ((b >> k) & 1u);
  return n;
}

// Set bits of a byte, clearing the lowest one until none is left.
inline int bits_in_byte(unsigned char v) {
  int count = 0;
  while (v != 0) {
    v = static_cast<unsigned char>(v & (v - 1));
    ++count;
  }
  return count;
}

// The mw fraction: each byte's differing bits added to a double, over 8
// bits per byte; -1 when the lengths differ or are 0 or a hash is missing.
inline double hammingdistance2(const unsigned char* a, int len_a, const unsigned char* b,
                               int len_b) {
  if (len_a != len_b || a == nullptr || b == nullptr || len_a <= 0) return -1.0;
  double sum = 0.0;
  for (int i = 0; i < len_a; ++i) sum += bits_in_byte(static_cast<unsigned char>(a[i] ^ b[i]));
  return sum / (static_cast<double>(len_a) * 8.0);
}

// Peak of the cyclic correlation of x with y shifted by d = n..1: the
// largest r = num / den greater than 0.0, one remainder per product.
inline double crosscorr_peak(const unsigned char* x, const unsigned char* y, int n) {
  using ferrolune::product;
  if (n <= 0) return 0.0;
  double sx = 0.0, sy = 0.0;
  for (int i = 0; i < n; ++i) sx += x[i];
  for (int i = 0; i < n; ++i) sy += y[i];
  const double mx = sx / n, my = sy / n;
  double sxx = 0.0, syy = 0.0;
  for (int i = 0; i < n; ++i) sxx += product(x[i] - mx, x[i] - mx);
  for (int i = 0; i < n; ++i) syy += product(y[i] - my, y[i] - my);
  const double den = std::sqrt(sxx * syy);
  double peak = 0.0;
  for (int d = n; d >= 1; --d) {
    double num = 0.0;
    for (int i = 0; i < n; ++i) num += product(x[i] - mx, y[(i + d) % n] - my);
    const double r = num / den;
    if (r > peak) peak = r;
  }
  return peak;
}

inline double rd_distance(const unsigned char* a, int len_a, const unsigned char* b, int len_b) {
  if (len_a < len_b) return 1.0;
  return 1.0 - crosscorr_peak(a, b, len_b);
}

// Sum of absolute differences of a[0..n) and b[0..n), one byte at a time.
inline int64_t abs_diff_sum(const unsigned char* a, const unsigned char* b, int n) {
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    const int d = a[i] - b[i];
    sum += d < 0 ? -d : d;
  }
  return sum;
}

inline int64_t hstrada_distance(const unsigned char* a, int len_a, const unsigned char* b,
                                int len_b) {
  return abs_diff_sum(a, b, len_a < len_b ? len_a : len_b);
}

}  // namespace ref

#endif
