/*
 * Reads a delimited text table of signatures as a stream and hands its rows and faults to a sink.
 * Reader::run() checks the first bytes, then next_record() cuts records out of a growing buffer,
 * split() divides them into fields, read_header() maps fields to columns and read_row() decodes
 * the cells. Faults pass through a counting sink: after the first one no row is delivered, but
 * later rows are still checked so that their faults are reported too. Rows and problem texts point
 * into the reader's buffers, so a sink must copy what it keeps.
 */
#include "core/signature_table.h"

#include <climits>
#include <cstring>

namespace ferrolune {

namespace {

// Indexed by TableColumn, so the order must match that enum. Header cells are compared with these
// names.
const char* const kColumnNames[kTableColumns] = {"name", "dct", "mw", "rd", "hstrada"};

// Indexed by the value of TableFault: a fault added to the enum needs its name at the same place
// here.
const char* const kFaultNames[kTableFaults] = {"empty",          "utf16",
                                               "compressed",     "header_missing",
                                               "header_unknown", "header_duplicate",
                                               "field_count",    "nul_byte",
                                               "quote",          "open_quote",
                                               "bad_utf8",       "bad_hex",
                                               "bad_byte",       "too_long",
                                               "no_line_end",    "na"};

constexpr size_t kPiece = size_t{1} << 20;  // input read at a time
constexpr int64_t kRowsPerPoll = 4096;

// Only narrows the span; the text itself is neither copied nor changed.
TextSpan trim(TextSpan s) {
  while (s.size > 0 && is_blank(s.data[0])) {
    ++s.data;
    --s.size;
  }
  while (s.size > 0 && is_blank(s.data[s.size - 1])) --s.size;
  return s;
}

// Exact and case-sensitive, so a header cell "DCT" is not the dct column.
bool same(TextSpan s, const char* word) {
  const size_t n = std::strlen(word);
  return s.size == n && std::memcmp(s.data, word, n) == 0;
}

TableProblem make_problem(TableFault fault, int64_t line, int64_t row, int column = -1,
                          TextSpan text = TextSpan{}) {
  TableProblem p;
  p.fault = fault;
  p.line = line;
  p.row = row;
  p.column = column;
  p.text = text;
  return p;
}

TableProblem make_problem(TableFault fault, const CellPlace& at, TextSpan text) {
  return make_problem(fault, at.line, at.row, at.column, text);
}

// Counts the problems reported through it and passes them on.
class CountingSink : public TableSink {
 public:
  explicit CountingSink(TableSink& to) : to_(to) {}
  void header(const bool* has_column) override { to_.header(has_column); }
  void row(const TableRow& r) override { to_.row(r); }
  void problem(const TableProblem& p) override {
    ++count;
    to_.problem(p);
  }
  void poll() override { to_.poll(); }
  // Never reset: read_header() and read_row() test it to learn of any fault so far, including
  // those reported by the cell functions.
  int64_t count = 0;

 private:
  TableSink& to_;
};

// One record of the input, its line ending removed.
struct Record {
  // Points into the reader's buffer and is valid only until the next next_record(), which may move
  // the bytes.
  const char* data = nullptr;
  size_t size = 0;
  bool line_end = false;    // ended by LF (not by the end of the input)
  bool quotes = false;      // holds a double quote somewhere
  bool open_quote = false;  // the input ended inside a quoted field
};

// One field of a record.
struct Field {
  // Points into the record or the scratch, and stays empty for a field whose quote never closes.
  TextSpan text;
  bool quoted = false;
  bool stray_quote = false;  // a quote where RFC 4180 allows none
  bool open_quote = false;
  size_t unescaped_at = 0;  // with `unescaped`: where its text is in the scratch
  bool unescaped = false;   // its text (doubled quotes made single) is in the scratch
};

class Reader {
 public:
  Reader(ByteSource& in, char sep, TableSink& sink, int64_t max_field)
      : in_(in), sep_(sep), max_field_(max_field), sink_(sink) {}
  TableSummary run();

 private:
  void refill();
  bool next_record(Record& rec);
  void split(const Record& rec);
  bool read_header(const Record& rec, int64_t line);
  void read_row(const Record& rec, int64_t line);

  ByteSource& in_;
  const char sep_;
  const int64_t max_field_;
  CountingSink sink_;
  std::vector<char> buf_;
  // The unread bytes of buf_ are those from begin_ up to end_.
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;

  std::vector<Field> fields_;
  std::string scratch_;
  std::vector<int> column_of_field_;  // TableColumn, -1 for an ignored field
  bool has_column_[kTableColumns] = {};
  // Decoded bytes of mw, rd and hstrada in that order. They are reused from row to row, so a row's
  // byte pointers hold only during its row() call.
  std::vector<unsigned char> bytes_[3];
  TableSummary summary_;
};

// Moves the unread bytes to the front and reads more after them. Pointers into buf_ are invalid
// afterwards, while offsets from begin_ still hold.
void Reader::refill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);  // a record longer than the buffer
  const size_t n = in_.read(buf_.data() + end_, buf_.size() - end_);
  // A read of zero bytes is the only sign of the end, so a source may return short reads but not
  // an empty one before it is done.
  if (n == 0) eof_ = true;
  end_ += n;
  sink_.poll();
}

// The next record, ending at an LF outside quotes or at the end of the
// input; false when nothing is left.
bool Reader::next_record(Record& rec) {
  // A quote opens a quoted field only at the start of a field, or right
  // after the quote that closed one (a doubled quote inside it); anywhere
  // else it is a stray quote, which split() reports, and does not hide the
  // line endings after it.
  size_t scan = 0;    // from begin_: scanned so far
  size_t closed = 0;  // from begin_: one past the last closing quote (0: none)
  bool quotes = false, in_quote = false;
  for (;;) {
    // Fetched again on each pass, since refill() may have moved or reallocated the buffer.
    const char* b = buf_.data();
    size_t i = begin_ + scan;
    bool found = false;
    while (i < end_) {
      if (!in_quote) {
        const void* nl = std::memchr(b + i, '\n', end_ - i);
        const size_t stop = nl ? static_cast<size_t>(static_cast<const char*>(nl) - b) : end_;
        // Searched only up to the line end, so a quote in a later record does not affect this one.
        const void* q = std::memchr(b + i, '"', stop - i);
        if (q == nullptr) {
          i = stop;
          found = nl != nullptr;
          break;
        }
        const size_t at = static_cast<size_t>(static_cast<const char*>(q) - b);
        quotes = true;
        // In a,"b""c" the quote at 2 opens and the one at 4 closes, setting closed to 5; the quote
        // at 5 then reopens the field. In a cell such as 5"x the quote follows neither a separator
        // nor a closing quote and opens nothing.
        in_quote = at == begin_ || b[at - 1] == sep_ || (closed > 0 && at == begin_ + closed);
        i = at + 1;
      } else {
        const void* q = std::memchr(b + i, '"', end_ - i);
        if (q == nullptr) {
          // in_quote stays set, so after a refill the scan goes on inside the quoted field.
          i = end_;
          break;
        }
        in_quote = false;
        i = static_cast<size_t>(static_cast<const char*>(q) - b) + 1;
        closed = i - begin_;
      }
    }
    if (found || eof_) {
      // Input that ends in LF therefore gives no extra empty record after it.
      if (!found && begin_ == end_) return false;
      rec.data = b + begin_;
      rec.size = i - begin_;
      rec.line_end = found;
      rec.quotes = quotes;
      rec.open_quote = !found && in_quote;
      begin_ = found ? i + 1 : end_;
      // Takes off the CR of a CRLF ending, and also a CR that ends the input without an LF.
      if (rec.size > 0 && rec.data[rec.size - 1] == '\r') --rec.size;
      return true;
    }
    // Kept as an offset so that bytes already scanned are not scanned again after the refill.
    scan = i - begin_;
    refill();
  }
}

// Fills fields_ with at least one field, even for an empty record. The quoting rules must agree
// with those of next_record(), which decided where the record ends.
void Reader::split(const Record& rec) {
  fields_.clear();
  scratch_.clear();
  const char* p = rec.data;
  const char* end = p + rec.size;
  for (;;) {
    Field f;
    if (rec.quotes && p < end && *p == '"') {
      f.quoted = true;
      const char* seg = ++p;
      const char* content = p;
      for (;;) {
        const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
        if (q == nullptr) {  // still open at the end of the input
          f.open_quote = true;
          p = end;
          break;
        }
        if (q + 1 < end && q[1] == '"') {  // a doubled quote
          if (!f.unescaped) {
            f.unescaped = true;
            f.unescaped_at = scratch_.size();
          }
          // Copies up to and including the first quote of the pair, then resumes after the second:
          // ab""cd gives ab" here and cd at the closing quote.
          scratch_.append(seg, static_cast<size_t>(q + 1 - seg));
          p = seg = q + 2;
          continue;
        }
        if (f.unescaped) {
          scratch_.append(seg, static_cast<size_t>(q - seg));
          // Only the size is set for now, because scratch_ may still grow and move; the pointer
          // follows after the last field.
          f.text.size = scratch_.size() - f.unescaped_at;
        } else {
          f.text = TextSpan{content, static_cast<size_t>(q - content)};
        }
        p = q + 1;
        break;
      }
      if (p < end && *p != sep_) {  // text after the closing quote
        f.stray_quote = true;
        const void* s = std::memchr(p, sep_, static_cast<size_t>(end - p));
        // Skips to the next separator so that the remaining fields keep their places despite the
        // fault.
        p = s ? static_cast<const char*>(s) : end;
      }
    } else {
      const void* s = std::memchr(p, sep_, static_cast<size_t>(end - p));
      const char* stop = s ? static_cast<const char*>(s) : end;
      f.text = TextSpan{p, static_cast<size_t>(stop - p)};
      if (rec.quotes && std::memchr(p, '"', f.text.size) != nullptr) f.stray_quote = true;
      p = stop;
    }
    fields_.push_back(f);
    if (p >= end) break;
    ++p;  // the separator
    // A separator at the very end is followed by one more, empty field: "a,b," has three.
    if (p == end) {
      fields_.push_back(Field{TextSpan{end, 0}});
      break;
    }
  }
  // From here on scratch_ no longer grows, so addresses into it stay valid until the next split().
  for (Field& f : fields_) {
    if (f.unescaped) f.text.data = scratch_.data() + f.unescaped_at;
  }
}

// False when the header cannot be read (its faults reported).
bool Reader::read_header(const Record& rec, int64_t line) {
  // Does not return yet, so the column names are checked as well; the count makes the result false
  // at the end.
  if (!rec.line_end) sink_.problem(make_problem(TableFault::kNoLineEnd, line, 0));
  if (std::memchr(rec.data, '\0', rec.size) != nullptr) {
    sink_.problem(make_problem(TableFault::kNulByte, line, 0));
    return false;
  }
  split(rec);
  const size_t n = fields_.size();
  summary_.fields = static_cast<int>(n < INT_MAX ? n : INT_MAX);
  column_of_field_.assign(n, -1);
  // The reverse of column_of_field_: for each column the field that holds it, or -1. It serves to
  // find duplicate and missing columns.
  int field_of[kTableColumns];
  for (int c = 0; c < kTableColumns; ++c) field_of[c] = -1;
  for (size_t f = 0; f < n; ++f) {
    const TextSpan name = trim(fields_[f].text);
    TableProblem pr = make_problem(TableFault::kHeaderUnknown, line, 0);
    pr.text = name;
    if (fields_[f].stray_quote || fields_[f].open_quote) {
      pr.fault = fields_[f].open_quote ? TableFault::kOpenQuote : TableFault::kQuote;
      pr.text = fields_[f].text;
      sink_.problem(pr);
      continue;
    }
    if (name.size == 0 && f == 0 && n > 1) continue;  // R's row names column
    int which = -1;
    for (int c = 0; c < kTableColumns; ++c) {
      if (same(name, kColumnNames[c])) which = c;
    }
    if (which < 0) {
      continue;  // a column of the user's own (a date, a source): skipped
    } else if (field_of[which] >= 0) {
      pr.fault = TableFault::kHeaderDuplicate;
      sink_.problem(pr);
    } else {
      field_of[which] = static_cast<int>(f);
      column_of_field_[f] = which;
    }
  }
  // Starts after the name column, which may be absent; each of the four descriptor columns is
  // required.
  for (int c = kColDct; c < kTableColumns; ++c) {
    if (field_of[c] < 0) sink_.problem(make_problem(TableFault::kHeaderMissing, line, 0, c));
  }
  // Filled even when the header has faults, because run() passes it to the sink in either case.
  for (int c = 0; c < kTableColumns; ++c) has_column_[c] = field_of[c] >= 0;
  return sink_.count == 0;
}

void Reader::read_row(const Record& rec, int64_t line) {
  const int64_t row = ++summary_.rows;
  // An open quote also runs to the end of the input, so only that fault is reported for it.
  if (!rec.line_end && !rec.open_quote)
    sink_.problem(make_problem(TableFault::kNoLineEnd, line, row));
  if (rec.open_quote) {
    sink_.problem(make_problem(TableFault::kOpenQuote, line, row));
    return;
  }
  if (std::memchr(rec.data, '\0', rec.size) != nullptr) {
    sink_.problem(make_problem(TableFault::kNulByte, line, row));
    return;
  }
  split(rec);
  // With a wrong count the fields cannot be matched to columns, so no cell of the row is checked.
  if (fields_.size() != column_of_field_.size()) {
    TableProblem pr = make_problem(TableFault::kFieldCount, line, row);
    pr.count = static_cast<int64_t>(fields_.size());
    sink_.problem(pr);
    return;
  }
  TableRow out;
  out.line = line;
  out.row = row;
  for (size_t f = 0; f < fields_.size(); ++f) {
    const Field& fd = fields_[f];
    const int c = column_of_field_[f];
    const CellPlace at{line, row, c};
    // Tested before ignored columns are skipped, so a stray quote there is a fault too, reported
    // with column -1.
    if (fd.stray_quote) {
      sink_.problem(make_problem(TableFault::kQuote, line, row, c, fd.text));
      continue;
    }
    if (c < 0) continue;
    if (fd.text.size > static_cast<size_t>(max_field_)) {
      // The empty span marks where the cell starts without passing its long text on.
      sink_.problem(make_problem(TableFault::kTooLong, line, row, c, TextSpan{fd.text.data, 0}));
      continue;
    }
    if (c == kColName) {
      if (!is_valid_utf8(fd.text)) {
        sink_.problem(make_problem(TableFault::kBadUtf8, line, row, c, fd.text));
      }
      out.name = fd.text;
    } else if (c == kColDct) {
      // The result can be ignored: a bad cell has been counted by sink_, which holds the row back
      // below.
      read_hash_cell(fd.text, at, sink_, &out.dct);
    } else {
      const int k = c - kColMw;
      // Counts the tokens first so that the buffer can be sized before read_byte_cell() writes to
      // it.
      const int64_t len = byte_cell_length(fd.text, at, sink_, max_field_);
      if (len < 0) continue;
      if (bytes_[k].size() < static_cast<size_t>(len)) bytes_[k].resize(static_cast<size_t>(len));
      read_byte_cell(fd.text, at, sink_, bytes_[k].data());
      out.bytes[k] = bytes_[k].data();
      out.lengths[k] = static_cast<int>(len);
    }
  }
  // Tests the count of the whole table, not of this row: one fault in row 3 holds back row 3 and
  // every row after it.
  if (sink_.count == 0) sink_.row(out);
}

TableSummary Reader::run() {
  // Must come before the first refill(), which doubles the buffer when full and could not grow it
  // from size 0.
  buf_.resize(kPiece);
  while (!eof_ && end_ < 4) refill();
  const unsigned char* u = reinterpret_cast<const unsigned char*>(buf_.data());
  struct Magic {
    const char* kind;
    unsigned char bytes[4];
    size_t n;
  };
  // n says how many of the four bytes count: for gzip only two are compared, the rest being zero
  // fill. Inputs shorter than n are not compared at all.
  static const Magic kMagic[] = {{"gzip", {0x1f, 0x8b}, 2},
                                 {"bzip2", {0x42, 0x5a, 0x68}, 3},
                                 {"xz", {0xfd, 0x37, 0x7a, 0x58}, 4},
                                 {"zip", {0x50, 0x4b, 0x03, 0x04}, 4}};
  for (const Magic& m : kMagic) {
    if (end_ >= m.n && std::memcmp(u, m.bytes, m.n) == 0) {
      sink_.problem(
          make_problem(TableFault::kCompressed, 0, 0, -1, TextSpan{m.kind, std::strlen(m.kind)}));
      summary_.problems = sink_.count;
      return summary_;
    }
  }
  if (end_ >= 2 && ((u[0] == 0xFF && u[1] == 0xFE) || (u[0] == 0xFE && u[1] == 0xFF))) {
    sink_.problem(make_problem(TableFault::kUtf16, 1, 0));
    summary_.problems = sink_.count;
    return summary_;
  }
  // Skips the UTF-8 byte order mark, which would otherwise become part of the first column's name
  // and keep it from matching.
  if (end_ >= 3 && std::memcmp(u, "\xEF\xBB\xBF", 3) == 0) begin_ = 3;

  int64_t line = 0;
  bool have_header = false;
  Record rec;
  while (next_record(rec)) {
    const int64_t at = ++line;
    if (rec.quotes) {  // line breaks inside quotes
      const char* end = rec.data + rec.size;
      for (const char* p = rec.data; p < end; ++p) {
        p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (p == nullptr) break;
        ++line;
      }
    }
    // Blank lines count as lines but not as rows, and may also stand before the header.
    if (rec.size == 0 && !rec.open_quote) continue;
    if (!have_header) {
      have_header = true;
      // Keeps at most 4096 bytes of the header for the summary, leaving out NUL bytes.
      for (size_t k = 0; k < rec.size && summary_.header.size() < 4096; ++k) {
        if (rec.data[k] != '\0') summary_.header += rec.data[k];
      }
      const bool ok = read_header(rec, at);
      sink_.header(has_column_);
      // Without a usable header no field can be assigned to a column, so reading stops here.
      if (!ok) break;
      continue;
    }
    read_row(rec, at);
    if (summary_.rows % kRowsPerPoll == 0) sink_.poll();
  }
  // Reached for an input with no bytes and also for one of blank lines only.
  if (!have_header) sink_.problem(make_problem(TableFault::kEmpty, 0, 0));
  summary_.problems = sink_.count;
  return summary_;
}

}  // namespace

const char* table_column_name(int column) {
  return column >= 0 && column < kTableColumns ? kColumnNames[column] : "";
}

const char* table_fault_name(TableFault fault) {
  const int k = static_cast<int>(fault);
  return k >= 0 && k < kTableFaults ? kFaultNames[k] : "unknown";
}

size_t MemorySource::read(char* dst, size_t n) {
  const size_t left = static_cast<size_t>(end_ - p_);
  if (n > left) n = left;
  // The test keeps a null pointer from an empty source out of memcpy, which does not allow one
  // even for zero bytes. At the end the result is 0, as Reader expects.
  if (n > 0) std::memcpy(dst, p_, n);
  p_ += n;
  return n;
}

TableSummary read_signature_table(ByteSource& in, char sep, TableSink& sink, int64_t max_field) {
  Reader r(in, sep, sink, max_field);
  return r.run();
}

bool read_hash_cell(TextSpan text, const CellPlace& at, TableSink& sink, uint64_t* value) {
  if (parse_hex_strict(text, value)) return true;
  sink.problem(make_problem(TableFault::kBadHex, at, text));
  *value = 0;
  return false;
}

// Exactly max tokens still pass. Above that the fault is reported and -1 returned, so a caller
// must test the result before sizing a buffer with it.
int64_t byte_cell_length(TextSpan text, const CellPlace& at, TableSink& sink, int64_t max) {
  const int64_t n = count_byte_tokens(text);
  if (n <= max) return n;
  sink.problem(make_problem(TableFault::kTooLong, at, TextSpan{text.data, 0}));
  return -1;
}

// dst must have room for the count from byte_cell_length(). The text is parsed in one go first,
// and only when that fails is it gone through again to report each bad token; dst must not be used
// then.
bool read_byte_cell(TextSpan text, const CellPlace& at, TableSink& sink, unsigned char* dst) {
  if (parse_byte_text(text, dst)) return true;
  // The callback captures nothing, so all it needs reaches it through the void pointer.
  struct Ctx {
    TableSink* sink;
    const CellPlace* at;
    int64_t found;
  } ctx{&sink, &at, 0};
  for_each_bad_token(
      text,
      [](void* c, int64_t k, TextSpan t) {
        Ctx* x = static_cast<Ctx*>(c);
        TableProblem pr = make_problem(TableFault::kBadByte, *x->at, t);
        pr.token = k;
        x->sink->problem(pr);
        ++x->found;
      },
      &ctx);
  // The two readings of a token agree; should they ever not, the text is
  // still refused rather than read with a byte missing.
  if (ctx.found == 0) {
    sink.problem(make_problem(TableFault::kBadByte, at, text));
  }
  return false;
}

// The text is a literal rather than a span of the input, so it stays valid after the call.
void report_missing(const CellPlace& at, TableSink& sink) {
  sink.problem(make_problem(TableFault::kNa, at, TextSpan{"NA", 2}));
}

}  // namespace ferrolune
