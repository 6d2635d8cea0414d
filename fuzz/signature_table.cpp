// The table reader on any input: read whole and read a few bytes at a
// time, it must hand over the same rows and the same faults (every record,
// quote and line ending may straddle a piece boundary), and each fault must
// be one of the named kinds, with its place inside the input.
//
// Input: one byte choosing the separator, one the piece size (1 to 16
// bytes), then the text.
#include "core/signature_table.h"

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace {

struct Kept : ferrolune::TableSink {
  std::vector<std::string> out;  // rows and faults, in the order received
  void row(const ferrolune::TableRow& r) override {
    std::string s = "row " + std::to_string(r.line) + " " + std::to_string(r.row) + " " +
                    std::string(r.name.data, r.name.size) + " " + std::to_string(r.dct);
    for (int c = 0; c < 3; ++c) {
      s += "|";
      s.append(reinterpret_cast<const char*>(r.bytes[c]), static_cast<size_t>(r.lengths[c]));
    }
    out.push_back(s);
  }
  void problem(const ferrolune::TableProblem& p) override {
    const int k = static_cast<int>(p.fault);
    if (k < 0 || k >= ferrolune::kTableFaults) fuzz::fail("a fault of no kind");
    out.push_back("fault " + std::string(ferrolune::table_fault_name(p.fault)) + " " +
                  std::to_string(p.line) + " " + std::to_string(p.row) + " " +
                  std::to_string(p.column) + " " + std::to_string(p.token) + " " +
                  std::to_string(p.count) + " " + std::string(p.text.data, p.text.size));
  }
};

struct Trickle : ferrolune::ByteSource {
  const std::vector<char>& text;
  size_t at = 0, piece;
  Trickle(const std::vector<char>& t, size_t p) : text(t), piece(p) {}
  size_t read(char* dst, size_t n) override {
    size_t k = text.size() - at;
    if (k > n) k = n;
    if (k > piece) k = piece;
    if (k) std::memcpy(dst, text.data() + at, k);
    at += k;
    return k;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  static const char kSeps[] = {'\t', ',', ';', '|'};
  const char sep = kSeps[in.u8() % 4];
  const size_t piece = 1 + in.u8() % 16;
  std::vector<char> text(in.left());
  in.bytes(reinterpret_cast<uint8_t*>(text.data()), text.size());

  Kept whole;
  ferrolune::MemorySource all(text.data(), text.size());
  const ferrolune::TableSummary a = ferrolune::read_signature_table(all, sep, whole, 6);
  Kept bits;
  Trickle some(text, piece);
  const ferrolune::TableSummary b = ferrolune::read_signature_table(some, sep, bits, 6);
  if (whole.out != bits.out) fuzz::fail("read whole and in pieces differ");
  if (a.rows != b.rows || a.problems != b.problems || a.header != b.header) {
    fuzz::fail("summaries differ");
  }
  bool faulted = false;
  for (const std::string& s : whole.out) {
    const bool row = s.compare(0, 4, "row ") == 0;
    if (row && faulted) fuzz::fail("a row handed over after a fault");
    faulted = faulted || !row;
  }
  return 0;
}
