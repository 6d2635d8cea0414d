// Files of signatures: the writer's text read back by the reader, files
// replaced whole or not at all, sources that fail with their reason, and the
// pieces rows are kept in.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/chunked_buffer.h"
#include "core/file_io.h"
#include "core/signature_table.h"
#include "core/signature_writer.h"

using namespace ferrolune;

namespace {

// mkdtemp fills in the X's inside the array itself, so the name is a writable local and not a
// literal. On failure the result is an empty string, which a caller can test.
std::string temp_dir() {
  char name[] = "/tmp/ferrolune-files-XXXXXX";
  const char* d = ::mkdtemp(name);
  return d ? d : "";
}

// Names come in whatever order readdir gives, so callers compare a list of one name or just the
// count. A directory that can't be opened gives an empty list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// Binary mode keeps line ends as they are on disk. A file that can't be opened reads as an empty
// string.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps copies of all that the reader hands over. Each row adds three entries to bytes, so column
// c of row i is bytes[3 * i + c]: the last column of row 1 is bytes[5].
struct Rows : TableSink {
  std::vector<std::string> names;
  std::vector<uint64_t> dct;
  std::vector<std::vector<unsigned char>> bytes;
  int problems = 0;
  void row(const TableRow& r) override {
    names.emplace_back(r.name.data, r.name.size);
    dct.push_back(r.dct);
    for (int c = 0; c < 3; ++c) bytes.emplace_back(r.bytes[c], r.bytes[c] + r.lengths[c]);
  }
  void problem(const TableProblem&) override { ++problems; }
};

}  // namespace

TEST(SignatureFiles, WrittenTextReadsBackWithEveryName) {
  const std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  // One name for each thing that can upset a cell: nothing at all, a tab, quotes, a line feed, a
  // carriage return and the other separators. Each separator tried below thus occurs inside some
  // name.
  const std::vector<std::string> names = {"plain",      "",     "tab\there",      "say \"hi\"",
                                          "two\nlines", "cr\r", "comma,semi;bar|"};
  std::vector<unsigned char> all(256);
  for (int v = 0; v < 256; ++v) all[static_cast<size_t>(v)] = static_cast<unsigned char>(v);
  // A cell longer than the writer's line buffer: written in pieces.
  std::vector<unsigned char> long_cell(2500);
  // 7 is odd, so the values run through all 256 bytes before they repeat, and a piece lost or
  // swapped at most places would show.
  for (size_t k = 0; k < long_cell.size(); ++k) long_cell[k] = static_cast<unsigned char>(k * 7);
  // All passes write the same path, so from the second on a commit replaces an existing file. The
  // '|' pass comes last because the text checks after the loop read what it left.
  for (char sep : {'\t', ',', ';', '|'}) {
    const std::string path = dir + "/sigs.txt";
    {
      AtomicFile out(path);
      TableWriter w(out, sep, true);
      for (size_t i = 0; i < names.size(); ++i) {
        // The middle cell has i bytes starting at value i: empty in row 0, the bytes 6 to 11 in
        // row 6.
        const unsigned char* b[3] = {all.data(), all.data() + i, long_cell.data()};
        const int len[3] = {256, static_cast<int>(i),
                            i == 1 ? static_cast<int>(long_cell.size()) : 0};
        // The product wraps modulo 2^64 and uses both ends of the value: row 2 gets
        // 0xE000000000000002.
        w.row(TextSpan{names[i].data(), names[i].size()}, 0xF000000000000001ull * i, b, len);
      }
      out.commit();
    }
    FileSource in(path.c_str(), nullptr, nullptr);
    Rows got;
    read_signature_table(in, sep, got);
    EXPECT_EQ(got.problems, 0) << sep;
    EXPECT_EQ(got.names, names) << sep;
    // Fatal on a mismatch, since the loop below indexes by the expected count.
    ASSERT_EQ(got.dct.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(got.dct[i], 0xF000000000000001ull * i);
      EXPECT_EQ(got.bytes[3 * i], all);
      EXPECT_EQ(got.bytes[3 * i + 1].size(), i);
      EXPECT_EQ(got.bytes[3 * i + 2].size(), i == 1 ? long_cell.size() : 0u);
    }
    EXPECT_EQ(got.bytes[3 * 1 + 2], long_cell);
    // The commit must leave no temporary file beside the result.
    EXPECT_EQ(entries(dir), std::vector<std::string>{"sigs.txt"});
  }
  const std::string text = contents(dir + "/sigs.txt");
  // Row 0 has dct 0, which shows the padding to 16 hex digits, and its mw cell shows bytes as
  // decimals with spaces between.
  const std::string head = "name|dct|mw|rd|hstrada\nplain|0x0000000000000000|0 1 2 3";
  EXPECT_EQ(text.compare(0, head.size(), head), 0) << text.substr(0, head.size());
  EXPECT_NE(text.find("\"comma,semi;bar|\"|0x"), std::string::npos);  // quoted: holds the separator
  EXPECT_NE(text.find("\ntab\there|"), std::string::npos);            // not quoted: no separator
  ::unlink((dir + "/sigs.txt").c_str());
  ::rmdir(dir.c_str());
}

TEST(SignatureFiles, AFileNotCommittedLeavesTheOldOneWhole) {
  const std::string dir = temp_dir();
  const std::string path = dir + "/old.tsv";
  { std::ofstream(path) << "old contents\n"; }
  {
    AtomicFile out(path);
    out.write("new", 3);
    std::vector<char> big(3u << 20, 'x');  // past the buffer: on disk, in the temporary file
    out.write(big.data(), big.size());
    // The old file and the temporary one, which lies in the same directory.
    EXPECT_EQ(entries(dir).size(), 2u);
  }  // a failure on the way: no commit
  EXPECT_EQ(contents(path), "old contents\n");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"old.tsv"});
  {
    AtomicFile out(path);
    out.write("new\n", 4);
    out.commit();
  }
  EXPECT_EQ(contents(path), "new\n");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"old.tsv"});
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

TEST(SignatureFiles, FilesThatCannotBeUsedSayWhy) {
  const std::string dir = temp_dir();
  // The reason is compared whole, so the message must hold nothing else, not even the path.
  struct Case {
    std::string path;
    bool write;
    std::string reason;
  };
  for (const Case& c :
       std::vector<Case>{{dir, false, "it is a directory"},
                         {dir + "/missing", false, "No such file or directory"},
                         {dir, true, "it is a directory"},
                         {dir + "/no/such/dir", true, "No such file or directory"}}) {
    try {
      // Constructing the object must be enough to throw: nothing is read, written or committed
      // here.
      if (c.write) {
        AtomicFile out(c.path);
      } else {
        FileSource in(c.path.c_str(), nullptr, nullptr);
      }
      ADD_FAILURE() << c.path << ": no error";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), c.reason) << c.path;
    }
  }
  ::rmdir(dir.c_str());
}

TEST(ChunkedBuffer, PiecesDrainAndTakeInOrder) {
  ChunkedBuffer b(7);  // tiny pieces: everything straddles them
  std::string want;
  for (int i = 0; i < 100; ++i) {
    // Lengths run from 0 to 12, so there are empty appends and ones longer than a whole piece of
    // 7.
    const std::string s(static_cast<size_t>(i % 13), static_cast<char>('a' + i % 26));
    b.append(s.data(), s.size());
    want += s;
  }
  // Fatal, because drain fills a string sized from want.
  ASSERT_EQ(b.size(), want.size());
  std::string got(want.size(), '\0');
  b.drain(reinterpret_cast<unsigned char*>(&got[0]));
  EXPECT_EQ(got, want);
  EXPECT_EQ(b.size(), 0u);

  ChunkedBuffer w(8);
  // With pieces of 8, "abc" and "defgh" together come to exactly one piece, and the 16 characters
  // exceed one.
  const std::vector<std::string> items = {"abc", "", "defgh", "0123456789abcdef", "", "xy"};
  for (const std::string& s : items) w.append_whole(s.data(), s.size());
  for (const std::string& s : items) {
    // Items are taken with the sizes and in the order they were appended. Each must lie in one run
    // of memory, as the string is built straight from p; for an empty item p is not looked at.
    const unsigned char* p = w.take(s.size());
    if (!s.empty()) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), s.size()), s);
    }
  }
}
