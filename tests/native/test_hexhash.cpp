/*
 * Checks that hexadecimal texts are read into 64-bit values and that the count of differing bits
 * is right, whether given texts or values. Fixed tables pin the edge cases; a seeded random run
 * then compares the parser and both distance functions with plain loops.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "ph_hexhash.h"

namespace {

struct HatolCase {
  const char* text;
  uint64_t value;
};

TEST(Hatol, ReadsTextsAsGiven) {
  // One prefix at most is skipped, and reading ends at the first character that is no hex digit,
  // so "0x0x1" gives 0 and "12g4" gives 0x12. The "\x80" literal is split before "1" because a hex
  // escape would swallow that digit too.
  const HatolCase cases[] = {
      {"0x1F", 31},
      {"0X1f", 31},
      {"1F", 31},
      {"1f", 31},
      {"00ff", 255},
      {"", 0},
      {"0", 0},
      {"0x", 0},
      {"0X", 0},
      {"0xg", 0},
      {"G", 0},
      {"0G", 0},
      {" 1F", 0},
      {"+1F", 0},
      {"-1F", 0},
      {"x1F", 0},
      {"0x0x1", 0},
      {"0xx1", 0},
      {"00x1", 0},
      {"12 34", 0x12},
      {"12g4", 0x12},
      {"1F\n", 31},
      {"ffffffffffffffff", UINT64_MAX},
      {"ffffffffffffffffff", UINT64_MAX},
      {"123456789abcdef01", 0x23456789abcdef01ULL},
      {"10000000000000000", 0},
      {"0x00000000000000001", 1},
      {"aBcDeF", 0xabcdef},
      {"ABCDEF", 0xabcdef},
      {"\x80"
       "1",
       0},
      {"1\xff", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(hatol(c.text), c.value) << "text: \"" << c.text << "\"";
  EXPECT_EQ(hatol(nullptr), 0u);
}

TEST(HammingDistance, TextsAndValues) {
  struct Case {
    const char* a;
    const char* b;
    int distance;
  };
  // Null and unreadable texts count as 0: null against "ff" differs in 8 bits, "zz" against "yy"
  // in none.
  const Case cases[] = {
      {"0x1F", "0x0F", 1},
      {"1", "0x1", 0},
      {"ffffffffffffffff", "0", 64},
      {"0123456789abcdef", "fedcba9876543210", 64},
      {"", "0x3", 2},
      {nullptr, "ff", 8},
      {"ff", nullptr, 8},
      {nullptr, nullptr, 0},
      {"zz", "yy", 0},
      {"8000000000000000", "0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ph_hamming_distance(c.a, c.b), c.distance)
        << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
  }
  EXPECT_EQ(ph_hamming_distance_64bit(0, UINT64_MAX), 64);
  EXPECT_EQ(ph_hamming_distance_64bit(0, 0), 0);
  EXPECT_EQ(ph_hamming_distance_64bit(0x1F, 0x0F), 1);
  EXPECT_EQ(ph_hamming_distance_64bit(1ULL << 63, 1), 2);
}

TEST(HammingDistance, AgreesWithBitByBitCountOnRandomTexts) {
  std::mt19937_64 rng(20261222);
  const char digits[] = "0123456789abcdefABCDEF";
  for (int iter = 0; iter < 20000; ++iter) {
    std::string ta, tb;
    // Lengths run from 0 to 19, so empty texts and texts past 16 digits both occur.
    const int la = static_cast<int>(rng() % 20), lb = static_cast<int>(rng() % 20);
    // 22 leaves out the array's terminating null.
    for (int i = 0; i < la; ++i) ta += digits[rng() % 22];
    for (int i = 0; i < lb; ++i) tb += digits[rng() % 22];
    if (rng() % 4 == 0) ta = "0x" + ta;
    const uint64_t a = hatol(ta.c_str()), b = hatol(tb.c_str());
    // Reference value: the last 16 digits in base 16.
    uint64_t ref = 0;
    const std::string body = ta.rfind("0x", 0) == 0 ? ta.substr(2) : ta;
    // Unsigned overflow wraps modulo 2^64, which drops the leading digits of longer texts.
    for (char ch : body)
      ref = ref * 16 + static_cast<uint64_t>(std::stoi(std::string(1, ch), nullptr, 16));
    ASSERT_EQ(a, ref) << ta;
    int bits = 0;
    for (int k = 0; k < 64; ++k) bits += static_cast<int>(((a ^ b) >> k) & 1u);
    ASSERT_EQ(ph_hamming_distance(ta.c_str(), tb.c_str()), bits);
    ASSERT_EQ(ph_hamming_distance_64bit(a, b), bits);
  }
}

}  // namespace
