// Byte texts, strict hash texts and the splitting of signature tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/byte_text.h"

using namespace ferrolune;

namespace {

TextSpan span(const std::string& s) { return TextSpan{s.data(), s.size()}; }

std::vector<int> bytes_of(const std::string& s, bool* ok) {
  std::vector<unsigned char> out(static_cast<size_t>(count_byte_tokens(span(s))) + 1, 0xAA);
  *ok = parse_byte_text(span(s), out.data());
  return std::vector<int>(out.begin(), out.end() - 1);
}

struct Bad {
  int64_t token;
  std::string text;
};

void collect(void* ctx, int64_t k, TextSpan t) {
  static_cast<std::vector<Bad>*>(ctx)->push_back(Bad{k, std::string(t.data, t.size)});
}

}  // namespace

TEST(ByteText, TokensGiveTheLowEightBitsOfIntegers) {
  bool ok = false;
  EXPECT_EQ(bytes_of("248 117\t80  196", &ok), (std::vector<int>{248, 117, 80, 196}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(bytes_of("  -1 256 +7 0300 2147483647 -2147483647 000000000000001\r\n", &ok),
            (std::vector<int>{255, 0, 7, 44, 255, 1, 1}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(bytes_of("", &ok), std::vector<int>{});
  EXPECT_TRUE(ok);
  EXPECT_EQ(count_byte_tokens(span(" \t ")), 0);
}

TEST(ByteText, TheFastParseAndTheTokenRuleAgree) {
  // Every text of up to six characters from a small alphabet: the whole
  // text parses exactly when no token is bad, to the bytes each token gives
  // alone (the fast path for short tokens against the rule).
  const char alphabet[] = {'0', '3', '9', '-', '+', ' ', 'x', '\t'};
  int failures = 0;
  for (int len = 1; len <= 6 && failures < 5; ++len) {
    int total = 1;
    for (int k = 0; k < len; ++k) total *= 8;
    for (int code = 0; code < total && failures < 5; ++code) {
      std::string t;
      for (int k = 0, c = code; k < len; ++k, c /= 8) t += alphabet[c % 8];
      bool ok = false;
      const std::vector<int> got = bytes_of(t, &ok);
      std::vector<Bad> bad;
      for_each_bad_token(span(t), collect, &bad);
      std::vector<int> want;
      size_t i = 0;
      while (i < t.size()) {
        while (i < t.size() && is_blank(t[i])) ++i;
        const size_t start = i;
        while (i < t.size() && !is_blank(t[i])) ++i;
        unsigned char b = 0;
        if (i > start && parse_byte_token(t.data() + start, i - start, &b)) want.push_back(b);
      }
      if (ok != bad.empty() || (ok && got != want)) {
        ADD_FAILURE() << '"' << t << '"';
        ++failures;
      }
    }
  }
  bool ok = false;
  bytes_of("99999999999 1", &ok);
  EXPECT_FALSE(ok);
}

TEST(ByteText, EveryBadTokenIsFoundWithItsNumber) {
  const std::string text = "1 12x 3 NA 2147483648 -2147483648 - + 1e2 5.0 0x10 7";
  bool ok = true;
  bytes_of(text, &ok);
  EXPECT_FALSE(ok);
  std::vector<Bad> bad;
  for_each_bad_token(span(text), collect, &bad);
  const std::vector<std::string> want = {"12x", "NA", "2147483648", "-2147483648", "-",
                                         "+",   "1e2", "5.0",        "0x10"};
  ASSERT_EQ(bad.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(bad[k].text, want[k]);
  EXPECT_EQ(bad[0].token, 2);
  EXPECT_EQ(bad[8].token, 11);
}

TEST(ByteText, StrictHashTexts) {
  uint64_t v = 0;
  EXPECT_TRUE(parse_hex_strict(span("0x603d6da8755cb41e"), &v));
  EXPECT_EQ(v, 0x603d6da8755cb41eULL);
  EXPECT_TRUE(parse_hex_strict(span(" FFFFffffFFFFffff "), &v));
  EXPECT_EQ(v, ~0ULL);
  EXPECT_TRUE(parse_hex_strict(span("0X1"), &v));
  EXPECT_EQ(v, 1u);
  for (const char* bad : {"", "0x", "0x 1", "12345678901234567", "0xg", "zz", "1 2", "-1"}) {
    EXPECT_FALSE(parse_hex_strict(span(bad), &v)) << bad;
  }
}

TEST(ByteText, Utf8) {
  EXPECT_TRUE(is_valid_utf8(span("plage \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xA5")));
  for (const char* bad : {"\xE9t\xE9", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ab\xC3"}) {
    EXPECT_FALSE(is_valid_utf8(span(bad))) << bad;
  }
}

namespace {

struct Split {
  SignatureTable table;
  std::vector<TableProblem> problems;
  int64_t found;
  Split(const std::string& text, char sep, size_t max = 100) {
    found = split_signature_table(span(text), sep, table, problems, max);
  }
  std::string cell(int64_t row, int col) const {
    const TextSpan& s = table.cells[static_cast<size_t>(row * kTableColumns + col)];
    return std::string(s.data, s.size);
  }
};

}  // namespace

TEST(SignatureTable, HeaderInAnyOrderRowsByLine) {
  const std::string text =
      "\xEF\xBB\xBF" "dct,hstrada,name,rd,mw\r\n0x1,5 6,a,3,1 2\r\n\r\n0x2,,b,,\n";
  Split s(text, ',');
  EXPECT_EQ(s.found, 0);
  ASSERT_EQ(s.table.rows, 2);
  EXPECT_EQ(s.cell(0, kColName), "a");
  EXPECT_EQ(s.cell(0, kColMw), "1 2");
  EXPECT_EQ(s.cell(0, kColHstrada), "5 6");
  EXPECT_EQ(s.cell(1, kColDct), "0x2");
  EXPECT_EQ(s.table.lines[1], 4);  // the empty line 3 is skipped, still counted
  Split nameless("dct\tmw\trd\thstrada\n0\t\t\t\n", '\t');
  EXPECT_EQ(nameless.found, 0);
  EXPECT_EQ(nameless.table.field_of[kColName], -1);
  EXPECT_EQ(nameless.table.rows, 1);
}

TEST(SignatureTable, StructuralProblems) {
  struct Case {
    std::string text;
    TableFault fault;
    int64_t line;
  };
  const std::string head = "name\tdct\tmw\trd\thstrada\n";
  const std::vector<Case> cases = {
      {"", TableFault::kEmpty, 0},
      {"\n\n", TableFault::kEmpty, 0},
      {"\xFF\xFEn\0a", TableFault::kUtf16, 1},
      {"name\tdct\tmw\trd\n", TableFault::kHeaderMissing, 1},
      {"name\tdct\tmw\trd\thstrada\tx\n", TableFault::kHeaderUnknown, 1},
      {"name\tdct\tmw\trd\tmw\thstrada\n", TableFault::kHeaderDuplicate, 1},
      {"\"name\"\tdct\tmw\trd\thstrada\n", TableFault::kQuote, 1},
      {"name,dct,mw,rd,hstrada\n", TableFault::kHeaderUnknown, 1},  // read with a tab
      {head + "a\t0\t1\t2\n", TableFault::kFieldCount, 2},
      {head + "a\t0\t1\t2\t3\t4\n", TableFault::kFieldCount, 2},
      {head + "a\t0\t1\t2\t3\n" + std::string("b\t0\t1\0\t2\t3\n", 12), TableFault::kNulByte, 3},
      {head + "\"a\"\t0\t1\t2\t3\n", TableFault::kQuote, 2},
      {head + "\xE9t\xE9\t0\t1\t2\t3\n", TableFault::kBadUtf8, 2},
      {head + "a\t0\t1\t2\t3\nb\t0\t1\t2\t3", TableFault::kNoLineEnd, 3},  // cut short
  };
  for (const Case& c : cases) {
    Split s(c.text, '\t');
    ASSERT_GE(s.found, 1) << c.text;
    EXPECT_EQ(static_cast<int>(s.problems[0].fault), static_cast<int>(c.fault)) << c.text;
    EXPECT_EQ(s.problems[0].line, c.line) << c.text;
  }
}

TEST(SignatureTable, EveryBrokenRowIsReportedAndLeftEmpty) {
  std::string text = "name\tdct\tmw\trd\thstrada\n";
  for (int i = 0; i < 50; ++i) text += (i % 2 ? "a\t0\t1\t2\t3\n" : "a\t0\n");
  Split s(text, '\t', 10);
  EXPECT_EQ(s.found, 25);
  EXPECT_EQ(s.problems.size(), 10u);  // at most the number asked for
  EXPECT_EQ(s.problems[1].row, 3);
  EXPECT_EQ(s.problems[1].count, 2);
  EXPECT_EQ(s.table.rows, 50);
  EXPECT_EQ(s.table.broken[0], 1);
  EXPECT_EQ(s.table.broken[1], 0);
  EXPECT_EQ(s.cell(0, kColDct), "");
  EXPECT_EQ(s.cell(1, kColMw), "1");
}
