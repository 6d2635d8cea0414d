// Tables of signatures as delimited text: the whole parse, from bytes to
// the values of each row, with every fault the text can have. No R here:
// the reader hands rows and faults to a TableSink, which the R layer (or a
// test) implements, and pulls its input from a ByteSource, so a file of any
// size is read in bounded pieces.
//
// A table has a header line naming the columns (`name`, optional, and
// `dct`, `mw`, `rd`, `hstrada`, in any order), then one record per
// signature. Fields follow RFC 4180: a field may be quoted ("..."), a
// doubled quote inside stands for one, and separators and line breaks
// inside quotes belong to the field. Records end with LF or CR LF, the last
// one too (a file cut short shows by its missing line ending); empty lines
// are skipped; a UTF-8 byte order mark before the header is skipped. An
// empty first header field (the row names column that R's write.csv()
// writes) is ignored with its values.
#ifndef FERROLUNE_CORE_SIGNATURE_TABLE_H
#define FERROLUNE_CORE_SIGNATURE_TABLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/byte_text.h"

namespace ferrolune {

enum TableColumn { kColName = 0, kColDct, kColMw, kColRd, kColHstrada, kTableColumns };

// The column's name in a header ("name", "dct", ...).
const char* table_column_name(int column);

// Every way a table's text can be at fault. Each crosses to R by the name
// table_fault_name() gives it; R words the message.
enum class TableFault {
  kEmpty,            // no header line at all
  kUtf16,            // a UTF-16 byte order mark: not a UTF-8 text file
  kCompressed,       // gzip, bzip2, xz or zip data (`text` names which)
  kHeaderMissing,    // `column` is a required column the header lacks
  kHeaderUnknown,    // no longer raised: other columns are skipped (kept for the names' order)
  kHeaderDuplicate,  // header field `field` repeats an earlier one
  kFieldCount,       // the record has `count` fields, not the header's number
  kNulByte,          // a NUL byte: binary data, not text
  kQuote,            // a stray double quote in field `field` (outside RFC 4180 quoting)
  kOpenQuote,        // a quoted field still open at the end of the input
  kBadUtf8,          // field `field` (a name) is not valid UTF-8
  kBadHex,           // field `field` is not a 64-bit hexadecimal hash
  kBadByte,          // token `token` of field `field` is not a byte
  kTooLong,          // the field has more than 2^31 - 1 bytes (or tokens)
  kNoLineEnd,        // the last line has no line ending: the input may be cut short
  kNa,               // a missing value (NA) where a text is needed (data frames)
};
constexpr int kTableFaults = static_cast<int>(TableFault::kNa) + 1;

// "empty", "utf16", "compressed", "header_missing", ...: the name R knows
// the fault by.
const char* table_fault_name(TableFault fault);

struct TableProblem {
  TableFault fault = TableFault::kEmpty;
  int64_t line = 0;   // 1 is the header line; 0 when none applies
  int64_t row = 0;    // the data row (1 for the first signature); 0 for none
  int column = -1;    // TableColumn, or -1
  int64_t token = 0;  // kBadByte: the token's number from 1
  int64_t count = 0;  // kFieldCount: fields found
  TextSpan text;      // the offending text; valid only during the call
};

// One row read whole: every cell parsed. Spans and bytes are valid only
// during the call.
struct TableRow {
  int64_t line = 0;
  int64_t row = 0;
  TextSpan name;  // empty when the table has no name column
  uint64_t dct = 0;
  const unsigned char* bytes[3] = {};  // mw, rd, hstrada
  int lengths[3] = {};
};

// Where the reader's results go.
class TableSink {
 public:
  virtual ~TableSink() = default;
  // The header was read; has_column[c] for each TableColumn.
  virtual void header(const bool* has_column) { (void)has_column; }
  // A row without faults. Once any fault was reported, rows are no longer
  // handed over (the read gives faults, not a set), but the rest of the
  // input is still read for its faults.
  virtual void row(const TableRow& r) = 0;
  virtual void problem(const TableProblem& p) = 0;
  // Called between pieces of work (every few thousand rows and every piece
  // of input); may throw to end the read.
  virtual void poll() {}
};

// Where the reader's input comes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes into dst; 0 only at the end. Throws on failure.
  virtual size_t read(char* dst, size_t n) = 0;
};

// A source over bytes in memory.
class MemorySource : public ByteSource {
 public:
  MemorySource(const char* data, size_t size) : p_(data), end_(data + size) {}
  size_t read(char* dst, size_t n) override;

 private:
  const char* p_;
  const char* end_;
};

// What read_signature_table() found besides the rows.
struct TableSummary {
  int64_t rows = 0;      // data rows, broken ones included
  int64_t problems = 0;  // faults reported
  int fields = 0;        // fields of the header
  std::string header;    // the header line as read (at most 4096 bytes)
};

// The most bytes a field may have (and tokens a byte cell): R's limit.
constexpr int64_t kMaxField = 2147483647;

// Reads the table from `in`, `sep` separating fields, handing rows and
// faults to `sink`; a field longer than `max_field` is kTooLong. Memory:
// the rows are the sink's; the reader holds one piece of input (1 MiB, or
// the longest record when longer) and one row's bytes. Throws
// std::bad_alloc, and what the source or the sink throw.
TableSummary read_signature_table(ByteSource& in, char sep, TableSink& sink,
                                  int64_t max_field = kMaxField);

// ---------------------------------------------------------------------------
// Cells one at a time, for tables held in other forms (a data frame's text
// columns): the rules and faults of the files.

struct CellPlace {
  int64_t line = 0;
  int64_t row = 0;
  int column = -1;
};

// A hash cell by the strict rule (parse_hex_strict); reports kBadHex when
// it is not one and returns false.
bool read_hash_cell(TextSpan text, const CellPlace& at, TableSink& sink, uint64_t* value);

// The number of bytes of a byte cell (its tokens); reports kTooLong and
// returns -1 when there are more than `max`.
int64_t byte_cell_length(TextSpan text, const CellPlace& at, TableSink& sink,
                         int64_t max = kMaxField);

// Writes the bytes of a byte cell to dst (byte_cell_length() of them), or
// reports kBadByte for every token that is not a byte and returns false.
bool read_byte_cell(TextSpan text, const CellPlace& at, TableSink& sink, unsigned char* dst);

// Reports a missing value where a text is needed.
void report_missing(const CellPlace& at, TableSink& sink);

}  // namespace ferrolune

#endif
