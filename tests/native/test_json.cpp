// The HTTP front's JSON: request bodies read strictly, numbers written so
// that they read back as the same doubles, strings escaped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "core/http/json.h"

namespace {

using ferrolune::http::append_json_number;
using ferrolune::http::append_json_string;
using ferrolune::http::Json;
using ferrolune::http::kJsonMaxDepth;
using ferrolune::http::parse_json;

// Parses the whole text, and on a refusal also checks that the error names a byte position, so
// each refusal in these tests covers the message too. out is assigned even when parsing fails;
// read it only after a true result.
bool parses(const std::string& text, Json* out = nullptr) {
  Json j;
  std::string error;
  const bool ok = parse_json(text.data(), text.size(), &j, &error);
  if (!ok) EXPECT_NE(error.find(" at byte "), std::string::npos) << error;
  if (out) *out = j;
  return ok;
}

TEST(Json, ReadsARequest) {
  Json j;
  ASSERT_TRUE(parses(
      " {\"signatures\": [{\"name\": \"caf\\u00e9 \\ud83d\\ude00\\n\", \"mw\": [0, 255, -1.5e2]}],"
      " \"within\": {\"dct\": 8, \"dct\": 9}, \"k\": null, \"x\": [true, false, {}, []]}\r\n",
      &j));
  ASSERT_EQ(j.type, Json::Type::kObject);
  // Members are reached by index below, so this count must hold before members[3] is touched.
  ASSERT_EQ(j.members.size(), 4u);
  const Json& sig = j.members[0].second.items.at(0);
  EXPECT_EQ(sig.members.at(0).second.text, "caf\xc3\xa9 \xf0\x9f\x98\x80\n");
  const Json& mw = sig.members.at(1).second;
  ASSERT_EQ(mw.items.size(), 3u);
  EXPECT_EQ(mw.items[1].number, 255);
  EXPECT_EQ(mw.items[2].number, -150);
  const Json& within = j.members[1].second;
  ASSERT_EQ(within.members.size(), 2u);  // repeated names kept, in order
  EXPECT_EQ(within.members[1].second.number, 9);
  EXPECT_EQ(j.members[2].second.type, Json::Type::kNull);
  const Json& x = j.members[3].second;
  EXPECT_TRUE(x.items[0].boolean);
  EXPECT_FALSE(x.items[1].boolean);
  EXPECT_EQ(x.items[2].type, Json::Type::kObject);
  EXPECT_EQ(x.items[3].type, Json::Type::kArray);
}

TEST(Json, RefusesWhatIsNotJson) {
  // Beyond broken grammar, the list holds numbers that overflow a double, surrogates without their
  // partner, an escaped NUL and a raw tab. The byte strings are invalid UTF-8: a byte that never
  // occurs, an overlong slash (c0 af), an encoded surrogate (ed a0 80), a code point above
  // U+10FFFF (f4 90 80 80) and a cut sequence (e2 82).
  const std::string bad[] = {"",
                             "   ",
                             "{",
                             "{\"a\" 1}",
                             "{\"a\":1,}",
                             "[1,]",
                             "[1 2]",
                             "{a:1}",
                             "'a'",
                             "tru",
                             "nul",
                             "[01]",
                             "[1.]",
                             "[.5]",
                             "[1e]",
                             "[+1]",
                             "[-]",
                             "[NaN]",
                             "[1e999]",
                             "[-1e400]",
                             "\"abc",
                             "\"a\\x\"",
                             "\"\\u12g4\"",
                             "\"\\ud800\"",
                             "\"\\udc00x\"",
                             "\"\\ud800\\u0041\"",
                             "\"\\u0000\"",
                             "\"a\tb\"",
                             "\"\xff\"",
                             "\"\xc0\xaf\"",
                             "\"\xed\xa0\x80\"",
                             "\"\xf4\x90\x80\x80\"",
                             "\"\xe2\x82\"",
                             "{} {}",
                             "[1] x",
                             "{\"a\":1}}"};
  for (const std::string& text : bad) EXPECT_FALSE(parses(text)) << text;
  // Tiny numbers are read (as zero or subnormal), only overflow refused.
  Json j;
  ASSERT_TRUE(parses("[1e-400, 4.9e-324]", &j));
  EXPECT_EQ(j.items[0].number, 0);
  EXPECT_GT(j.items[1].number, 0);
}

TEST(Json, NestingIsBounded) {
  // Brackets are balanced here and in the next case, so depth is the only thing that differs: the
  // bound itself passes, one more fails.
  const std::string ok = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  EXPECT_TRUE(parses(ok));
  const std::string deep =
      std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
  EXPECT_FALSE(parses(deep));
  EXPECT_FALSE(parses(std::string(1 << 20, '[')));  // never read deeper than the bound
  std::string objects;
  // The <= opens kJsonMaxDepth + 1 objects, matching the closing braces below, so the text is well
  // formed and only its depth can refuse it.
  for (int k = 0; k <= kJsonMaxDepth; ++k) objects += "{\"a\":";
  EXPECT_FALSE(parses(objects + "1" + std::string(kJsonMaxDepth + 1, '}')));
}

TEST(Json, NumbersReadBackAsTheSameDoubles) {
  std::mt19937_64 rng(8);
  // A failing ASSERT leaves only this lambda, so the loops below go on to the next value.
  auto check = [](double v) {
    std::string s;
    append_json_number(s, v);
    Json j;
    ASSERT_TRUE(parses("[" + s + "]", &j)) << s;
    const double back = j.items[0].number;
    // Comparing bytes tells -0.0 from 0.0, which == would treat as equal.
    ASSERT_EQ(0, std::memcmp(&back, &v, sizeof v)) << s;
    // The fewest digits: one digit fewer would not read back.
    if (v != std::trunc(v)) {
      // Without an exponent e is npos and substr takes the whole text.
      const size_t e = s.find_first_of("eE");
      const std::string mantissa = s.substr(0, e);
      size_t digits = 0;  // significant: from the first nonzero one
      // Zeros before the first nonzero digit do not count, later ones do: 0.025 has 2 digits, 1.05
      // has 3.
      for (char c : mantissa)
        digits += (digits > 0 || (c >= '1' && c <= '9')) && c >= '0' && c <= '9';
      // In the normal range, two decimals of different value with at most 15 digits never read as
      // the same double, so only longer texts need the test.
      if (digits > 15) {
        char buf[40];
        // The precision of %g counts significant digits, as the loop above does, so this is v
        // rounded to one digit fewer.
        std::snprintf(buf, sizeof buf, "%.*g", static_cast<int>(digits) - 1, v);
        EXPECT_NE(std::strtod(buf, nullptr), v) << s;
      }
    }
  };
  // Edge values: both zeros, the smallest subnormal, the smallest normal magnitude, 2^53, and a
  // half at a size where doubles are 0.5 apart.
  const double fixed[] = {0.0,
                          -0.0,
                          1.0,
                          -3.0,
                          0.1,
                          1.0 / 3.0,
                          0.013888888888888888,
                          1e-300,
                          1e300,
                          4.9e-324,
                          2.5e15 + 0.5,
                          9007199254740992.0,
                          1.5e17,
                          -2.2250738585072014e-308};
  for (double v : fixed) check(v);
  for (int k = 0; k < 20000; ++k) {
    // Random bits reach all exponents, where random values from a range would cluster near its
    // top. NaN and infinities are skipped because they are written as null and have no number to
    // read back.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    check(v);
    check(static_cast<double>(rng() % 1000000) / 720.0);  // the measures' kind of fraction
  }
  std::string s;
  append_json_number(s, 42);
  EXPECT_EQ(s, "42");
  s.clear();
  append_json_number(s, 0.25);
  EXPECT_EQ(s, "0.25");
  for (double v : {NAN, INFINITY, -INFINITY}) {
    s.clear();
    append_json_number(s, v);
    EXPECT_EQ(s, "null");
  }
}

TEST(Json, StringsEscapedAndReadBack) {
  // The explicit 10 counts the bytes up to the end of the two-byte é; the NUL is added apart
  // because a plain literal would end at it.
  const std::string text = std::string("a\"b\\c\x01\x1f/\xc3\xa9", 10) + std::string(1, '\0') + "z";
  std::string s;
  append_json_string(s, text.data(), text.size());
  EXPECT_EQ(s, "\"a\\\"b\\\\c\\u0001\\u001f/\xc3\xa9\\u0000z\"");
  Json j;
  const std::string without_nul = "x" + text.substr(0, 10);
  s.clear();
  append_json_string(s, without_nul.data(), without_nul.size());
  ASSERT_TRUE(parses(s, &j));
  EXPECT_EQ(j.text, without_nul);
}

}  // namespace
