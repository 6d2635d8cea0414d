/*
 * Converts signature text to bytes and 64-bit hashes and back, and tests text for UTF-8. Two
 * tables built at start-up serve the byte texts: the class of a character for reading, the decimal
 * text of a value for writing. A caller counts the tokens to size the destination, then parses;
 * after a refusal, a second pass applies the same rule token by token to report the bad ones. The
 * functions work on borrowed spans and keep no state between calls.
 */
#include "core/byte_text.h"

#include <cstring>
#include <initializer_list>

namespace ferrolune {

namespace {

// 1 for the blanks, 2 for the digits, 0 for every other byte.
struct CharClasses {
  unsigned char of[256];
  CharClasses() : of() {
    for (const char c : {' ', '\t', '\r', '\n', '\v', '\f'}) of[static_cast<unsigned char>(c)] = 1;
    for (int c = '0'; c <= '9'; ++c) of[c] = 2;
  }
};
const CharClasses kClasses;

inline unsigned char class_of(char c) { return kClasses.of[static_cast<unsigned char>(c)]; }

// The decimal text of each byte, and its length.
struct ByteTexts {
  // Four wide though three digits suffice, so that format_byte_text() can copy a fixed 4 bytes
  // whatever the length.
  char text[256][4];
  unsigned char size[256];
  ByteTexts() {
    for (int v = 0; v < 256; ++v) {
      int n = 0;
      // The tests are on v, not on the digit, so an inner zero is kept: 105 gives 1, then 10 % 10
      // = 0, then 5.
      if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
      text[v][n++] = static_cast<char>('0' + v % 10);
      size[v] = static_cast<unsigned char>(n);
    }
  }
};
const ByteTexts kBytes;

}  // namespace

// Counts starts without judging the tokens, so the result is room enough for parse_byte_text()
// even on text it refuses.
int64_t count_byte_tokens(TextSpan text) {
  int64_t n = 0;
  // The start of the text counts as a blank, or the first token of "12 7" would be missed.
  unsigned prev_blank = 1;
  const char* p = text.data;
  const char* end = p + text.size;
  for (; p < end; ++p) {
    const unsigned blank = class_of(*p) == 1;
    n += prev_blank & (blank ^ 1u);  // a token starts after a blank
    prev_blank = blank;
  }
  return n;
}

bool parse_byte_token(const char* p, size_t n, unsigned char* byte) {
  size_t i = 0;
  bool negative = false;
  if (n > 0 && (p[0] == '+' || p[0] == '-')) {
    negative = p[0] == '-';
    i = 1;
  }
  // Refuses both an empty token and a sign alone.
  if (i == n) return false;
  uint64_t v = 0;
  for (; i < n; ++i) {
    const unsigned d = static_cast<unsigned char>(p[i]) - static_cast<unsigned>('0');
    if (d > 9) return false;
    v = v * 10 + d;
    if (v > 2147483647u) return false;  // also keeps v far from overflowing
  }
  // For "-2", v is 2 and ~v + 1 is 2^64 - 2, whose low byte is 254.
  const uint64_t bits = negative ? (~v + 1) : v;  // two's complement
  *byte = static_cast<unsigned char>(bits & 0xFF);
  return true;
}

namespace {

// Calls f(start, length) for each token of `text`; stops when f returns false.
template <typename F>
bool each_token(TextSpan text, F&& f) {
  const char* p = text.data;
  const char* end = p + text.size;
  while (p < end) {
    while (p < end && class_of(*p) == 1) ++p;
    if (p == end) break;
    const char* start = p;
    while (p < end && class_of(*p) != 1) ++p;
    if (!f(start, static_cast<size_t>(p - start))) return false;
  }
  return true;
}

}  // namespace

bool parse_byte_text(TextSpan text, unsigned char* dst) {
  const char* p = text.data;
  const char* end = p + text.size;
  // Multipliers of the first three digits for tokens of 0 to 3 digits.
  static const unsigned kM0[4] = {0, 1, 10, 100}, kM1[4] = {0, 0, 1, 10}, kM2[4] = {0, 0, 0, 1};
  while (p < end) {
    // The usual token, 1 to 3 digits and one blank, without a branch on its
    // length; anything else takes the general path below.
    if (end - p >= 4) {
      // A character below '0' wraps to a huge unsigned value, so d <= 9 alone tests for a digit.
      const unsigned d0 = static_cast<unsigned char>(p[0]) - static_cast<unsigned>('0');
      const unsigned d1 = static_cast<unsigned char>(p[1]) - static_cast<unsigned>('0');
      const unsigned d2 = static_cast<unsigned char>(p[2]) - static_cast<unsigned>('0');
      // Each flag includes the one before, so len counts leading digits only: "7 5 " gives 1,
      // although its third character is a digit too.
      const unsigned i0 = d0 <= 9, i1 = i0 & (d1 <= 9), i2 = i1 & (d2 <= 9);
      const unsigned len = i0 + i1 + i2;
      // len is at most 3, so p[len] stays within the 4 characters checked above. "248 " gives 2 *
      // 100 + 4 * 10 + 8; for "7 " the multipliers of d1 and d2 are 0, which cancels whatever they
      // hold.
      if (len > 0 && class_of(p[len]) == 1) {
        *dst++ = static_cast<unsigned char>(d0 * kM0[len] + d1 * kM1[len] + d2 * kM2[len]);
        p += len + 1;
        continue;
      }
    }
    unsigned char c = class_of(*p);
    if (c == 1) {
      ++p;
      continue;
    }
    // A token: an optional sign, then digits up to a blank or the end.
    bool negative = false;
    if (c == 0) {
      if (*p != '+' && *p != '-') return false;
      negative = *p == '-';
      ++p;
    }
    const char* digits = p;
    uint64_t v = 0;
    // c keeps the class of the character that stopped the loop, for the test below.
    while (p < end && (c = class_of(*p)) == 2) {
      v = v * 10 + static_cast<unsigned>(*p - '0');
      ++p;
      if (v > 2147483647u) return false;  // also keeps v far from overflowing
    }
    // No digits means a lone sign. At the end of the text c is still the last digit's class, hence
    // p < end before it is looked at.
    if (p == digits || (p < end && c != 1)) return false;
    *dst++ = static_cast<unsigned char>((negative ? (~v + 1) : v) & 0xFF);
  }
  return true;
}

// k also counts the good tokens, so the number passed to bad() is the token's place in the text.
void for_each_bad_token(TextSpan text, void (*bad)(void*, int64_t, TextSpan), void* ctx) {
  int64_t k = 0;
  each_token(text, [&](const char* p, size_t n) {
    unsigned char b;
    ++k;
    if (!parse_byte_token(p, n, &b)) bad(ctx, k, TextSpan{p, n});
    return true;
  });
}

bool parse_hex_strict(TextSpan text, uint64_t* value) {
  const char* p = text.data;
  const char* end = p + text.size;
  while (p < end && is_blank(*p)) ++p;
  while (end > p && is_blank(end[-1])) --end;
  if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  // Leading zeros count towards the 16 digits; at 4 bits each they just fill v, so the shift below
  // loses nothing.
  if (p == end || end - p > 16) return false;
  uint64_t v = 0;
  for (; p < end; ++p) {
    const char c = *p;
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    v = (v << 4) | d;
  }
  *value = v;
  return true;
}

bool is_valid_utf8(TextSpan text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data);
  const unsigned char* end = p + text.size;
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int more;
    uint32_t cp;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte sequences need no range
    // check later.
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and `more` others must remain, or the loop would read past the end.
    if (end - p <= more) return false;
    for (int k = 1; k <= more; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      // Six bits per continuation byte: C3 A9 starts with 3 and gives 3 * 64 + 0x29 = 0xE9.
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += more + 1;
  }
  return true;
}

size_t format_byte_text(const unsigned char* bytes, size_t n, char* out) {
  size_t o = 0;
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) out[o++] = ' ';
    const unsigned v = bytes[k];
    // Byte k starts at 4 * k at the latest, so the copy ends by 4 * (k + 1). What it writes beyond
    // the digits is overwritten by the next space or left out of the returned size.
    std::memcpy(out + o, kBytes.text[v], 4);  // within the 4 * n
    o += kBytes.size[v];
  }
  return o;
}

void format_hash_text(uint64_t value, char out[kHashTextSize]) {
  static const char kHex[] = "0123456789abcdef";
  out[0] = '0';
  out[1] = 'x';
  // Highest four bits first, leading zeros kept: 31 ends in "1f" after fourteen zeros.
  for (int k = 0; k < 16; ++k) out[2 + k] = kHex[(value >> (60 - 4 * k)) & 0xF];
}

}  // namespace ferrolune
