// Signatures written as text: byte descriptors as blank-separated integers
// ("248 117 80 196"), hashes as hexadecimal text ("0x603d6da8755cb41e"), and
// tables of them, one signature per line, in delimited files.
//
// Plain C++ over pointers and lengths; the R entry points read data frame
// columns and whole files through it.
#ifndef FERROLUNE_CORE_BYTE_TEXT_H
#define FERROLUNE_CORE_BYTE_TEXT_H

#include <cstddef>
#include <cstdint>

#include <vector>

namespace ferrolune {

struct TextSpan {
  const char* data = nullptr;
  size_t size = 0;
};

// Blanks separate the integers of a byte text: space, tab, CR, LF, VT, FF.
inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Number of blank-separated tokens in `text`.
int64_t count_byte_tokens(TextSpan text);

// A token is a byte when it is a decimal integer, with an optional sign,
// from -2147483647 to 2147483647 (R's integer range); its byte is the low 8
// bits of the value's two's-complement form, as for an integer vector
// (so 256 gives 0 and -1 gives 255).
bool parse_byte_token(const char* p, size_t n, unsigned char* byte);

// Writes the byte of each token of `text` to dst (count_byte_tokens(text)
// of them). Returns false, with dst partly written, when a token is not a
// byte.
bool parse_byte_text(TextSpan text, unsigned char* dst);

// Calls bad(ctx, token_number, token) for every token of `text` that is not
// a byte, token_number counting from 1.
void for_each_bad_token(TextSpan text, void (*bad)(void*, int64_t, TextSpan), void* ctx);

// A hash text as a file holds it: an optional "0x" or "0X", then 1 to 16
// hexadecimal digits and nothing else (blanks around it are allowed).
bool parse_hex_strict(TextSpan text, uint64_t* value);

// True when `text` is well-formed UTF-8 (ASCII included).
bool is_valid_utf8(TextSpan text);

// ---------------------------------------------------------------------------
// Delimited tables of signatures: a header line naming the columns (`name`,
// optional, and `dct`, `mw`, `rd`, `hstrada`, in any order), then one line
// per signature. Lines end with LF or CR LF, the last one too (a file cut
// short shows by its missing line ending); empty lines are skipped; a UTF-8
// byte order mark before the header is skipped.

enum TableColumn { kColName = 0, kColDct, kColMw, kColRd, kColHstrada, kTableColumns };

enum class TableFault {
  kEmpty,            // no header line at all
  kUtf16,            // a UTF-16 byte order mark: not a UTF-8 text file
  kHeaderMissing,    // `column` is a required column the header lacks
  kHeaderUnknown,    // header field `field` is none of the five names
  kHeaderDuplicate,  // header field `field` repeats an earlier one
  kFieldCount,       // the line has `count` fields, not the header's number
  kNulByte,          // a NUL byte: binary data, not text
  kQuote,            // a double quote in field `field`
  kBadUtf8,          // field `field` is not valid UTF-8
  kBadHex,           // field `field` is not a 64-bit hexadecimal hash
  kBadByte,          // token `token` of field `field` is not a byte
  kTooLong,          // field `field` has more than 2^31 - 1 bytes
  kNoLineEnd,        // the last line has no line ending: the file may be cut short
};

struct TableProblem {
  TableFault fault = TableFault::kEmpty;
  int64_t line = 0;    // 1 is the header line; 0 when none applies
  int64_t row = 0;     // the data row (1 for the first signature); 0 for none
  int column = -1;     // TableColumn, or -1
  int field = -1;      // 0-based field of the line, or -1
  int64_t token = 0;   // kBadByte: the token's number from 1
  int64_t count = 0;   // kFieldCount: fields found
  TextSpan text;       // the offending text, within the input
};

struct SignatureTable {
  int field_of[kTableColumns];  // header field of each column; -1 when absent
  int fields = 0;               // fields per line, as in the header
  int64_t rows = 0;
  std::vector<TextSpan> cells;    // kTableColumns per row, in TableColumn order
  std::vector<int64_t> lines;     // the file line of each row
  // 1 for a row whose fields could not be split cleanly (a NUL byte, the
  // wrong number of fields, a quote, a field too long): its cells are empty
  // and must not be read.
  std::vector<unsigned char> broken;
};

// Splits `text` into header and rows, checking the structure: the header's
// columns, the number of fields on each line, NUL bytes, quotes and, in the
// name column, UTF-8. `sep` is the field separator. Problems are appended to
// `problems`, at most `max_problems` of them; the return value is the number
// found in all. Throws std::bad_alloc.
int64_t split_signature_table(TextSpan text, char sep, SignatureTable& table,
                              std::vector<TableProblem>& problems, size_t max_problems);

}  // namespace ferrolune

#endif
