// Byte texts, strict hash texts, and the reading of signature tables with
// every fault they can have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/byte_text.h"
#include "core/signature_table.h"

using namespace ferrolune;

namespace {

// The span borrows the string's bytes. A literal passed here makes a temporary string that lives
// only to the end of the full expression, so use the result within the same call and never keep
// it. The length comes from size(), so a NUL inside the text does not end it.
TextSpan span(const std::string& s) { return TextSpan{s.data(), s.size()}; }

// Sizes the buffer by count_byte_tokens, so the count and the parse must agree on what a token is.
// The one extra byte gives an empty text a real buffer to point at, and is dropped from the
// result. The bytes come back even when the parse fails, so look at *ok before using them.
std::vector<int> bytes_of(const std::string& s, bool* ok) {
  std::vector<unsigned char> out(static_cast<size_t>(count_byte_tokens(span(s))) + 1, 0xAA);
  *ok = parse_byte_text(span(s), out.data());
  return std::vector<int>(out.begin(), out.end() - 1);
}

struct Bad {
  int64_t token;
  std::string text;
};

// Callback for for_each_bad_token: ctx must point to a std::vector<Bad>, as the cast is unchecked.
// The text is copied, so the entry does not depend on the span after the call.
void collect(void* ctx, int64_t k, TextSpan t) {
  static_cast<std::vector<Bad>*>(ctx)->push_back(Bad{k, std::string(t.data, t.size)});
}

}  // namespace

TEST(ByteText, TokensGiveTheLowEightBitsOfIntegers) {
  bool ok = false;
  EXPECT_EQ(bytes_of("248 117\t80  196", &ok), (std::vector<int>{248, 117, 80, 196}));
  EXPECT_TRUE(ok);
  // Worked values: -1 gives 255 and 256 gives 0. 0300 is decimal 300, so 300 - 256 = 44, not an
  // octal number. 2147483647 ends in the bits 0xFF, and -2147483647 is 0x80000001 in two's
  // complement, which gives 1.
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
  // Both loops stop at five failures, so a broken parser does not flood the log with up to 299,592
  // texts.
  for (int len = 1; len <= 6 && failures < 5; ++len) {
    int total = 1;
    for (int k = 0; k < len; ++k) total *= 8;
    for (int code = 0; code < total && failures < 5; ++code) {
      std::string t;
      // The code's base-8 digits pick the characters, lowest digit first: with len 2, code 10 has
      // the digits 2 and 1 and gives "93". Each code below 8^len so gives a different text.
      for (int k = 0, c = code; k < len; ++k, c /= 8) t += alphabet[c % 8];
      bool ok = false;
      const std::vector<int> got = bytes_of(t, &ok);
      std::vector<Bad> bad;
      for_each_bad_token(span(t), collect, &bad);
      std::vector<int> want;
      size_t i = 0;
      // Splits the text by is_blank alone, independently of the parser under test. After trailing
      // blanks the token is empty (i == start), which the length check below keeps from counting
      // as a token.
      while (i < t.size()) {
        while (i < t.size() && is_blank(t[i])) ++i;
        const size_t start = i;
        while (i < t.size() && !is_blank(t[i])) ++i;
        unsigned char b = 0;
        if (i > start && parse_byte_token(t.data() + start, i - start, &b)) want.push_back(b);
      }
      // Checks both directions: a parse that succeeds despite a bad token fails the test, and so
      // does one that fails without any. Bytes are compared only after a successful parse, since
      // want leaves out the bad tokens.
      if (ok != bad.empty() || (ok && got != want)) {
        ADD_FAILURE() << '"' << t << '"';
        ++failures;
      }
    }
  }
  bool ok = false;
  // Eleven digits are longer than any text the loop above makes, and the good token after it must
  // not turn the result back to true.
  bytes_of("99999999999 1", &ok);
  EXPECT_FALSE(ok);
}

TEST(ByteText, EveryBadTokenIsFoundWithItsNumber) {
  // The accepted range is symmetric: 2147483647 and -2147483647 pass in the first test, while one
  // step further out on either side is bad here.
  const std::string text = "1 12x 3 NA 2147483648 -2147483648 - + 1e2 5.0 0x10 7";
  bool ok = true;
  bytes_of(text, &ok);
  EXPECT_FALSE(ok);
  std::vector<Bad> bad;
  for_each_bad_token(span(text), collect, &bad);
  const std::vector<std::string> want = {"12x", "NA",  "2147483648", "-2147483648", "-",
                                         "+",   "1e2", "5.0",        "0x10"};
  // Fatal on purpose: the loop and the lines below index bad by position.
  ASSERT_EQ(bad.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(bad[k].text, want[k]);
  // Token numbers start at 1 and count good tokens too: "12x" is the second token, and "0x10" the
  // eleventh although it is only the ninth bad one.
  EXPECT_EQ(bad[0].token, 2);
  EXPECT_EQ(bad[8].token, 11);
}

TEST(ByteText, StrictHashTexts) {
  uint64_t v = 0;
  EXPECT_TRUE(parse_hex_strict(span("0x603d6da8755cb41e"), &v));
  EXPECT_EQ(v, 0x603d6da8755cb41eULL);
  // Blanks around the number are allowed, and sixteen digits fill all 64 bits. The list below
  // refuses a seventeenth digit, a blank inside, a sign and a prefix without digits.
  EXPECT_TRUE(parse_hex_strict(span(" FFFFffffFFFFffff "), &v));
  EXPECT_EQ(v, ~0ULL);
  EXPECT_TRUE(parse_hex_strict(span("0X1"), &v));
  EXPECT_EQ(v, 1u);
  for (const char* bad : {"", "0x", "0x 1", "12345678901234567", "0xg", "zz", "1 2", "-1"}) {
    EXPECT_FALSE(parse_hex_strict(span(bad), &v)) << bad;
  }
}

TEST(ByteText, FormattedTextsReadBackAsTheyWere) {
  // Every byte value, in a buffer of exactly 4 characters a byte (guarded
  // after its end): the shortest decimal texts, one space between.
  std::vector<unsigned char> all(256);
  for (int v = 0; v < 256; ++v) all[static_cast<size_t>(v)] = static_cast<unsigned char>(v);
  // The text needs 10 + 180 + 468 = 658 digits and 255 spaces, 913 characters of the 1,024
  // allowed. The '#' at index 1,024 shows a write just past the allowance.
  std::string text(4 * 256 + 1, '#');
  const size_t n = format_byte_text(all.data(), all.size(), &text[0]);
  EXPECT_EQ(text[4 * 256], '#');
  text.resize(n);
  EXPECT_EQ(text.substr(0, 26), "0 1 2 3 4 5 6 7 8 9 10 11 ");
  EXPECT_EQ(text.substr(text.size() - 11), "253 254 255");
  bool ok = false;
  std::vector<int> want(all.begin(), all.end());
  EXPECT_EQ(bytes_of(text, &ok), want);
  EXPECT_TRUE(ok);
  char none = '#';
  EXPECT_EQ(format_byte_text(all.data(), 0, &none), 0u);
  EXPECT_EQ(none, '#');

  for (const uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{0x603d6da8755cb41e}, ~uint64_t{0}}) {
    char hash[kHashTextSize];
    format_hash_text(v, hash);
    // The formatted hash is taken by its length, kHashTextSize, with no reliance on a closing NUL.
    const std::string s(hash, kHashTextSize);
    EXPECT_EQ(s.substr(0, 2), "0x");
    // Starts at 1 so that, for v = 0, a parse that succeeds without storing its result is noticed.
    uint64_t back = 1;
    EXPECT_TRUE(parse_hex_strict(span(s), &back)) << s;
    EXPECT_EQ(back, v) << s;
  }
  char hash[kHashTextSize];
  format_hash_text(0x603d6da8755cb41e, hash);
  EXPECT_EQ(std::string(hash, kHashTextSize), "0x603d6da8755cb41e");
}

TEST(ByteText, Utf8) {
  EXPECT_TRUE(is_valid_utf8(span("plage \xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xA5")));
  // In order: Latin-1 bytes, an overlong form of '/', a surrogate half (U+D800), a code point
  // above U+10FFFF, and a sequence cut off after its lead byte.
  for (const char* bad : {"\xE9t\xE9", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ab\xC3"}) {
    EXPECT_FALSE(is_valid_utf8(span(bad))) << bad;
  }
}

namespace {

// Keeps what the reader hands over, texts copied.
struct Got : TableSink {
  // bytes[0] holds the mw cell and bytes[2] the hstrada cell, whatever the order of the columns in
  // the text.
  struct Row {
    int64_t line, row;
    std::string name;
    uint64_t dct;
    std::vector<int> bytes[3];
  };
  // A flat copy of TableProblem that owns its text. The column is -1 where a fault belongs to no
  // single column, and the row is 0 for faults found before the first data row.
  struct Problem {
    TableFault fault;
    int64_t line, row, token, count;
    int column;
    std::string text;
  };
  bool named = false;
  std::vector<Row> rows;
  std::vector<Problem> problems;
  int polls = 0;
  void header(const bool* has) override { named = has[kColName]; }
  void row(const TableRow& r) override {
    Row out{r.line, r.row, std::string(r.name.data, r.name.size), r.dct, {}};
    for (int c = 0; c < 3; ++c) out.bytes[c].assign(r.bytes[c], r.bytes[c] + r.lengths[c]);
    rows.push_back(out);
  }
  void problem(const TableProblem& p) override {
    problems.push_back(Problem{p.fault, p.line, p.row, p.token, p.count, p.column,
                               std::string(p.text.data, p.text.size)});
  }
  void poll() override { ++polls; }
};

// Hands out at most `piece` bytes a read, so records and quotes straddle
// every boundary.
struct Trickle : ByteSource {
  const std::string& text;
  size_t at = 0, piece;
  Trickle(const std::string& t, size_t p) : text(t), piece(p) {}
  size_t read(char* dst, size_t n) override {
    // The count is the least of what is left, what the caller has room for, and the piece. Ten
    // characters at a piece of 3 come as 3, 3, 3, 1 and then 0, which marks the end.
    size_t k = text.size() - at;
    if (k > n) k = n;
    if (k > piece) k = piece;
    std::memcpy(dst, text.data() + at, k);
    at += k;
    return k;
  }
};

// A piece of 0 reads straight from memory; any other value goes through Trickle. Got copies what
// it is handed, so the result stays valid once the source is gone.
Got read_text(const std::string& text, char sep = '\t', size_t piece = 0,
              int64_t max_field = kMaxField) {
  Got g;
  if (piece == 0) {
    MemorySource in(text.data(), text.size());
    read_signature_table(in, sep, g, max_field);
  } else {
    Trickle in(text, piece);
    read_signature_table(in, sep, g, max_field);
  }
  return g;
}

const std::string kHead = "name\tdct\tmw\trd\thstrada\n";

}  // namespace

TEST(SignatureTable, HeaderInAnyOrderRowsByLine) {
  // The byte order mark is a literal of its own because 'd' and 'c' are hex digits: joined to
  // "dct", the last escape would swallow them. The text also mixes CRLF and LF line ends.
  const std::string text =
      "\xEF\xBB\xBF"
      "dct,hstrada,name,rd,mw\r\n0x1,5 6,a,3,1 2\r\n\r\n0x2,,b,,\n";
  Got g = read_text(text, ',');
  EXPECT_TRUE(g.problems.empty());
  ASSERT_EQ(g.rows.size(), 2u);
  EXPECT_TRUE(g.named);
  EXPECT_EQ(g.rows[0].name, "a");
  EXPECT_EQ(g.rows[0].dct, 1u);
  EXPECT_EQ(g.rows[0].bytes[0], (std::vector<int>{1, 2}));
  EXPECT_EQ(g.rows[0].bytes[2], (std::vector<int>{5, 6}));
  EXPECT_EQ(g.rows[1].line, 4);  // the empty line 3 is skipped, still counted
  // Row numbers count data rows only, so the empty line that moves the line number to 4 leaves
  // this row the second.
  EXPECT_EQ(g.rows[1].row, 2);
  // The name column may be left out: that is no problem, and header() reports it as absent.
  Got nameless = read_text("dct\tmw\trd\thstrada\n0\t\t\t\n");
  EXPECT_TRUE(nameless.problems.empty());
  EXPECT_FALSE(nameless.named);
  EXPECT_EQ(nameless.rows.size(), 1u);
}

TEST(SignatureTable, QuotedFieldsAsInRfc4180) {
  // write.csv(): every field quoted, a first column of row names, doubled
  // quotes, separators and line breaks inside quotes.
  const std::string text =
      "\"\",\"name\",\"dct\",\"mw\",\"rd\",\"hstrada\"\n"
      "\"1\",\"say \"\"hi\"\"\",\"0x1\",\"1 2\",\"\",\"3\"\n"
      "\"2\",\"a,b\nc\",\"0x2\",\"\",\"\",\"\"\n"
      "\"3\",plain,0x3,4,\"\",\n";
  // Small pieces split doubled quotes and quoted line breaks between two reads, so the reader must
  // carry its quote state across them.
  for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
    Got g = read_text(text, ',', piece);
    // The message is evaluated only when the assertion fails, so problems[0] is not touched while
    // the list is empty.
    ASSERT_TRUE(g.problems.empty()) << piece << ": " << g.problems[0].text;
    ASSERT_EQ(g.rows.size(), 3u) << piece;
    EXPECT_EQ(g.rows[0].name, "say \"hi\"");
    EXPECT_EQ(g.rows[0].bytes[0], (std::vector<int>{1, 2}));
    EXPECT_EQ(g.rows[1].name, "a,b\nc");
    EXPECT_EQ(g.rows[1].dct, 2u);
    EXPECT_EQ(g.rows[2].line, 5);  // row 2 took lines 3 and 4
    EXPECT_EQ(g.rows[2].name, "plain");
    EXPECT_EQ(g.rows[2].bytes[0], (std::vector<int>{4}));
  }
}

TEST(SignatureTable, EveryPieceSizeReadsTheSame) {
  std::string text = kHead;
  for (int i = 0; i < 300; ++i) {
    // The decimal digits of i are read as hex, so i = 10 gives the hash 16. That does no harm
    // here, since rows are compared with the whole read and not with i.
    text += "m" + std::to_string(i) + "\t0x" + std::to_string(i) + "\t" + std::to_string(i % 256) +
            " 7\t\t1 2 3\n";
  }
  const Got whole = read_text(text);
  ASSERT_EQ(whole.rows.size(), 300u);
  for (size_t piece : {size_t{1}, size_t{5}, size_t{64}, size_t{4093}}) {
    const Got g = read_text(text, '\t', piece);
    ASSERT_EQ(g.rows.size(), 300u) << piece;
    for (size_t k = 0; k < 300; ++k) {
      EXPECT_EQ(g.rows[k].name, whole.rows[k].name);
      EXPECT_EQ(g.rows[k].dct, whole.rows[k].dct);
      EXPECT_EQ(g.rows[k].bytes[0], whole.rows[k].bytes[0]);
    }
    EXPECT_GT(g.polls, 0);
  }
}

TEST(SignatureTable, EveryFaultKindWithItsPlace) {
  struct Case {
    std::string text;
    TableFault fault;
    int64_t line, row;
    int column;
    std::string shown;
  };
  // Two texts are built with an explicit length because they hold a NUL, which would otherwise end
  // them early. The comma-separated header is read with tabs, so it is one unknown field, and the
  // first missing column reported is dct, as name is optional.
  const std::vector<Case> cases = {
      {"", TableFault::kEmpty, 0, 0, -1, ""},
      {"\n\n", TableFault::kEmpty, 0, 0, -1, ""},
      {std::string("\xFF\xFEn\0a", 5), TableFault::kUtf16, 1, 0, -1, ""},
      {"\x1f\x8b\x08\x00", TableFault::kCompressed, 0, 0, -1, "gzip"},
      {"BZh91AY", TableFault::kCompressed, 0, 0, -1, "bzip2"},
      {"name\tdct\tmw\trd\n", TableFault::kHeaderMissing, 1, 0, kColHstrada, ""},
      {"name,dct,mw,rd,hstrada\n", TableFault::kHeaderMissing, 1, 0, kColDct, ""},
      {"name\tdct\tmw\trd\tmw\thstrada\n", TableFault::kHeaderDuplicate, 1, 0, -1, "mw"},
      {kHead + "a\t0\t1\t2\n", TableFault::kFieldCount, 2, 1, -1, ""},
      {kHead + "a\t0\t1\t2\t3\n" + std::string("b\t0\t1\0\t2\t3\n", 12), TableFault::kNulByte, 3, 2,
       -1, ""},
      {kHead + "a\"b\t0\t1\t2\t3\n", TableFault::kQuote, 2, 1, kColName, "a\"b"},
      {kHead + "\"a\"b\t0\t1\t2\t3\n", TableFault::kQuote, 2, 1, kColName, "a"},
      {kHead + "a\t0\t1\t2\t\"3\n", TableFault::kOpenQuote, 2, 1, -1, ""},
      {kHead + "\xE9t\xE9\t0\t1\t2\t3\n", TableFault::kBadUtf8, 2, 1, kColName, "\xE9t\xE9"},
      {kHead + "a\t0x\t1\t2\t3\n", TableFault::kBadHex, 2, 1, kColDct, "0x"},
      {kHead + "a\t0\t1 2x\t2\t3\n", TableFault::kBadByte, 2, 1, kColMw, "2x"},
      {kHead + "a\t0\t1\t2\t3\nb\t0\t1\t2\t3", TableFault::kNoLineEnd, 3, 2, -1, ""},  // cut short
      {"name\tdct\tmw\trd\thstrada", TableFault::kNoLineEnd, 1, 0, -1, ""},  // the header alone
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}}) {
      Got g = read_text(c.text, '\t', piece);
      ASSERT_GE(g.problems.size(), 1u) << c.text;
      EXPECT_EQ(g.problems[0].fault, c.fault) << c.text;
      EXPECT_EQ(g.problems[0].line, c.line) << c.text;
      EXPECT_EQ(g.problems[0].row, c.row) << c.text;
      EXPECT_EQ(g.problems[0].column, c.column) << c.text;
      EXPECT_EQ(g.problems[0].text, c.shown) << c.text;
      // Rows before the faulty one may have been delivered: in the NUL case row 1 is good and the
      // fault is in row 2. For faults at row 0 this allows no row at all.
      for (const Got::Row& r : g.rows) EXPECT_LT(r.row, c.row) << c.text;  // none from the fault on
    }
  }
  // Too long: a field past the limit (R's is 2^31 - 1 bytes), and a byte
  // cell with more tokens than the limit.
  Got g = read_text(kHead + "abcdefgh\t0\t1\t\t\n", '\t', 0, 4);
  ASSERT_EQ(g.problems.size(), 1u);
  EXPECT_EQ(g.problems[0].fault, TableFault::kTooLong);
  EXPECT_EQ(g.problems[0].column, kColName);
  Got tokens;
  // Here the limit counts tokens, not bytes: three tokens against a limit of 2 give -1 and one
  // problem at the place passed in.
  EXPECT_EQ(byte_cell_length(span("1 2 3"), CellPlace{0, 4, kColRd}, tokens, 2), -1);
  ASSERT_EQ(tokens.problems.size(), 1u);
  EXPECT_EQ(tokens.problems[0].fault, TableFault::kTooLong);
  EXPECT_EQ(tokens.problems[0].row, 4);
  // A missing value, as data frames have them.
  Got na;
  report_missing(CellPlace{0, 2, kColDct}, na);
  ASSERT_EQ(na.problems.size(), 1u);
  EXPECT_EQ(na.problems[0].fault, TableFault::kNa);
  // Every fault has its own name, which is how R knows it.
  std::vector<std::string> names;
  // Relies on the fault values running from 0 to kTableFaults - 1 without gaps. Each name is
  // compared with those before it, which catches a duplicate at its second use.
  for (int k = 0; k < kTableFaults; ++k) {
    const std::string n = table_fault_name(static_cast<TableFault>(k));
    EXPECT_FALSE(n.empty());
    EXPECT_EQ(std::count(names.begin(), names.end(), n), 0) << n;
    names.push_back(n);
  }
  EXPECT_STREQ(table_fault_name(TableFault::kBadHex), "bad_hex");
}

TEST(SignatureTable, EveryFaultOfEveryRowIsReportedAndNoRowAfterTheFirst) {
  std::string text = kHead;
  // Even i gives a row of two fields, so rows 1, 3, ... 49 are faulty: 25 problems. The last line
  // adds one bad hash and the bad tokens 2 and 4, which makes 28.
  for (int i = 0; i < 50; ++i) text += (i % 2 ? "a\t0\t1\t2\t3\n" : "a\t0\n");
  text += "b\tzz\t1 x 3 y\t2\t3\n";
  Got g = read_text(text);
  ASSERT_EQ(g.problems.size(), 28u);
  EXPECT_EQ(g.problems[1].row, 3);
  EXPECT_EQ(g.problems[1].count, 2);
  EXPECT_EQ(g.problems[25].fault, TableFault::kBadHex);
  EXPECT_EQ(g.problems[26].token, 2);
  EXPECT_EQ(g.problems[27].token, 4);
  EXPECT_EQ(g.problems[27].text, "y");
  // Row 1 is already faulty, so even the 25 good rows are withheld, while the reading goes on to
  // collect the later problems.
  EXPECT_TRUE(g.rows.empty());  // rows stop at the first fault: the read is refused
}

TEST(SignatureTable, CellsOfADataFrameTakeTheStrictRules) {
  for (const char* bad : {"", "garbage", "0x", "-5", "NaN", "0x12345678901234567", "ab zz"}) {
    Got g;
    uint64_t v = 9;
    EXPECT_FALSE(read_hash_cell(span(bad), CellPlace{0, 3, kColDct}, g, &v)) << bad;
    ASSERT_EQ(g.problems.size(), 1u);
    EXPECT_EQ(g.problems[0].fault, TableFault::kBadHex);
    EXPECT_EQ(g.problems[0].row, 3);
    EXPECT_EQ(g.problems[0].text, bad);
  }
  Got g;
  // read_byte_cell is given no buffer size, so the caller must provide a byte for each token: four
  // here.
  unsigned char dst[4] = {0};
  EXPECT_TRUE(read_byte_cell(span(" 1 -1 256 +7 "), CellPlace{}, g, dst));
  EXPECT_EQ(dst[1], 255);
  EXPECT_FALSE(read_byte_cell(span("1 x 2 y"), CellPlace{0, 1, kColMw}, g, dst));
  // Both bad tokens are reported, not just the first. The sink is shared with the call above, so a
  // total of two also shows that the good cell reported nothing.
  ASSERT_EQ(g.problems.size(), 2u);
  EXPECT_EQ(g.problems[1].token, 4);
}
