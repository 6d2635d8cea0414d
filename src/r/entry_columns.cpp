// The R entry points for signatures in columns: a set from the columns of a
// data frame, a set read from a delimited file and written to one, and the
// columns of a set (for as.data.frame() and the database writer).
//
// The parse and its faults are the core's (core/signature_table.h); here
// are its sinks. A data frame's text columns go through two passes per
// byte descriptor: count each member's bytes, allocate the packed part once
// at its exact size, then parse or copy straight into it. A file's rows are
// kept in pieces until its end (see SetSink). No R object per member is
// made, names aside.
//
// The packed parts built here are those of FerroluneSetPrepare (see
// entry_sets.cpp): dct (8 bytes per member, least significant first), then
// mw, mw_len, rd, rd_len, hstrada, hstrada_len.
//
// Each exported routine is a one-line entry() (see entry.h) around the
// work below.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/byte_text.h"
#include "core/chunked_buffer.h"
#include "core/descriptors.h"
#include "core/file_io.h"
#include "core/packed_set.h"
#include "core/signature_table.h"
#include "core/signature_writer.h"
#include "ph_export.h"
#include "r/conditions.h"
#include "r/entry.h"
#include "r/guard.h"
#include "r/packed_reader.h"
#include "r/packed_writer.h"
#include "r/read_signature.h"

namespace ferrolune {
namespace {

// The byte descriptors of a table's rows (TableRow::bytes) and of its
// writer, in their order.
constexpr Measure kTableBytes[3] = {kMw, kRd, kHstrada};

// The column of a table that holds each descriptor, by measure.
constexpr int kTableColumnOf[kMeasureCount] = {kColDct, kColMw, kColRd, kColHstrada};

// ---------------------------------------------------------------------------
// Problems found in text, handed to R as columns, each fault by its name
// (R words the messages, from its table of them in R/io.R).

// Collects the faults the core reports, with their text made printable.
struct Problems : TableSink {
  std::vector<double> line, row_no, token, count;
  std::vector<int> column, fault;
  std::vector<std::string> text;
  int64_t found = 0;
  static constexpr size_t kMax = 1000;

  void row(const TableRow&) override {}
  void problem(const TableProblem& p) override {
    ++found;
    if (fault.size() >= kMax) return;
    fault.push_back(static_cast<int>(p.fault));
    line.push_back(static_cast<double>(p.line));
    row_no.push_back(static_cast<double>(p.row));
    column.push_back(p.column);
    token.push_back(static_cast<double>(p.token));
    count.push_back(static_cast<double>(p.count));
    text.push_back(shown_text(p.text));
  }

  // The offending text as printable ASCII: at most 40 characters, other
  // bytes as \xHH, "..." when cut.
  static std::string shown_text(TextSpan t) {
    std::string out;
    const size_t n = t.size < 40 ? t.size : 40;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(t.data[i]);
      if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
      }
    }
    if (t.size > n) out += "...";
    return out;
  }
};

// A character vector of one string, the n bytes of UTF-8 text at `text`.
SEXP one_string(const std::string& text, ProtectScope& scope) {
  SEXP out = alloc(STRSXP, 1, scope);
  set_string(out, 0, text.data(), text.size());
  return out;
}

SEXP real_column(const std::vector<double>& v, ProtectScope& scope) {
  SEXP out = alloc(REALSXP, static_cast<R_xlen_t>(v.size()), scope);
  if (!v.empty()) std::memcpy(REAL(out), v.data(), v.size() * sizeof(double));
  return out;
}

// list(line, row, token, count, column_index, column, fault, text, found).
SEXP problem_columns(const Problems& p, ProtectScope& scope) {
  const R_xlen_t n = static_cast<R_xlen_t>(p.fault.size());
  SEXP out = named_list(
      {"line", "row", "token", "count", "column_index", "column", "fault", "text", "found"}, scope);
  SET_VECTOR_ELT(out, 0, real_column(p.line, scope));
  SET_VECTOR_ELT(out, 1, real_column(p.row_no, scope));
  SET_VECTOR_ELT(out, 2, real_column(p.token, scope));
  SET_VECTOR_ELT(out, 3, real_column(p.count, scope));
  SEXP index = alloc(INTSXP, n, scope), column = alloc(STRSXP, n, scope);
  SEXP fault = alloc(STRSXP, n, scope), text = alloc(STRSXP, n, scope);
  for (R_xlen_t i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    const int c = p.column[k];
    INTEGER(index)[i] = c;
    if (c >= 0 && c < kTableColumns) {
      const char* name = table_column_name(c);
      set_string(column, i, name, std::strlen(name));
    } else {
      SET_STRING_ELT(column, i, NA_STRING);
    }
    const char* name = table_fault_name(static_cast<TableFault>(p.fault[k]));
    set_string(fault, i, name, std::strlen(name));
    set_string(text, i, p.text[k].data(), p.text[k].size());
  }
  SET_VECTOR_ELT(out, 4, index);
  SET_VECTOR_ELT(out, 5, column);
  SET_VECTOR_ELT(out, 6, fault);
  SET_VECTOR_ELT(out, 7, text);
  SET_VECTOR_ELT(out, 8, scalar_real(static_cast<double>(p.found), scope));
  return out;
}

// list(problems = list(line, row, token, count, column_index, column, fault,
// text, found), header, fields): `header` and `fields` describe a file's
// header line (NULL for a data frame).
SEXP problems_to_r(const Problems& p, ProtectScope& scope, const TableSummary* file = nullptr) {
  SEXP out = named_list({"problems", "header", "fields"}, scope);
  SET_VECTOR_ELT(out, 0, problem_columns(p, scope));
  if (file) {
    SET_VECTOR_ELT(out, 1, one_string(file->header, scope));
    SET_VECTOR_ELT(out, 2, scalar_int(file->fields, scope));
  }
  return out;
}

// list(file_error = reason), the reason in the native encoding (as the
// system words it).
SEXP file_error_to_r(const char* reason, ProtectScope& scope) {
  SEXP out = named_list({"file_error"}, scope);
  SET_VECTOR_ELT(out, 0, r_unwind_protect([&] { return Rf_mkString(reason); }));
  return out;
}

// ---------------------------------------------------------------------------
// Packing byte descriptors.

bool string_at(SEXP strings, R_xlen_t i, TextSpan* s) {
  SEXP c = STRING_ELT(strings, i);
  if (c == NA_STRING) return false;
  *s = TextSpan{CHAR(c), static_cast<size_t>(LENGTH(c))};
  return true;
}

struct PackedColumn {
  SEXP bytes = R_NilValue;
  SEXP lengths = R_NilValue;
};

// The packed parts of a byte descriptor of n members: each member's byte
// count, length(i), then its bytes, copy(i, count, dst), in one vector of
// their total.
template <typename Length, typename Copy>
PackedColumn pack_members(R_xlen_t n, Length&& length, Copy&& copy, ProtectScope& scope) {
  PackedColumn out;
  out.lengths = alloc(INTSXP, n, scope);
  int* len = INTEGER(out.lengths);
  int64_t total = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    len[i] = length(i);
    total += len[i];
    poll_every(i);
  }
  out.bytes = alloc(RAWSXP, static_cast<R_xlen_t>(total), scope);
  unsigned char* dst = RAW(out.bytes);
  for (R_xlen_t i = 0; i < n; ++i) {
    copy(i, len[i], dst);
    dst += len[i];
    poll_every(i);
  }
  return out;
}

// A byte descriptor held as a character vector, one text per member, read
// by the files' rules; faults (NA included) go to `problems`.
PackedColumn pack_text(SEXP strings, int column, Problems& problems, ProtectScope& scope) {
  auto length = [&](R_xlen_t i) {
    TextSpan s;
    if (!string_at(strings, i, &s)) return 0;
    const int64_t k = byte_cell_length(s, CellPlace{0, i + 1, column}, problems);
    return k < 0 ? 0 : static_cast<int>(k);
  };
  auto copy = [&](R_xlen_t i, int len, unsigned char* dst) {
    const CellPlace at{0, i + 1, column};
    TextSpan s;
    if (!string_at(strings, i, &s)) {
      report_missing(at, problems);
    } else if (len > 0 || count_byte_tokens(s) == 0) {
      read_byte_cell(s, at, problems, dst);
    }
  };
  return pack_members(XLENGTH(strings), length, copy, scope);
}

// The member's descriptor as an integer or raw vector, with the rules of
// reading a signature: integer and raw as they are, logical, double and
// complex coerced by R, anything else not compatible.
void check_element(SEXP el, const char* name) {
  switch (TYPEOF(el)) {
    case INTSXP:
    case RAWSXP:
    case LGLSXP:
    case REALSXP:
    case CPLXSXP:
      if (XLENGTH(el) > INT_MAX) throw ReadError{ReadFailure::kLongVector, name};
      return;
    default:
      throw ReadError{ReadFailure::kNotCompatible, name};
  }
}

void copy_element(SEXP el, unsigned char* dst) {
  const R_xlen_t n = XLENGTH(el);
  if (n == 0) return;
  switch (TYPEOF(el)) {
    case INTSXP:
      copy_bytes(el, dst);
      return;
    case RAWSXP:
      r_unwind_protect([&] {
        RAW_GET_REGION(el, 0, n, dst);
        return R_NilValue;
      });
      return;
    default: {
      ProtectScope scope;
      SEXP ints = scope(r_unwind_protect([&] { return Rf_coerceVector(el, INTSXP); }));
      copy_bytes(ints, dst);
    }
  }
}

// A byte descriptor held as a list of vectors (checked by check_element()).
PackedColumn pack_list(SEXP col, ProtectScope& scope) {
  return pack_members(
      XLENGTH(col), [&](R_xlen_t i) { return static_cast<int>(XLENGTH(VECTOR_ELT(col, i))); },
      [&](R_xlen_t i, int, unsigned char* dst) { copy_element(VECTOR_ELT(col, i), dst); }, scope);
}

// ---------------------------------------------------------------------------
// A set from data frame columns.

// The text of member i's dct: a string of a character column, or the one
// string of a list element, checked as reading a signature checks it.
// NA_STRING for a missing value.
SEXP dct_text(SEXP dct, R_xlen_t i) {
  if (TYPEOF(dct) == STRSXP) return STRING_ELT(dct, i);
  SEXP el = VECTOR_ELT(dct, i);
  if (TYPEOF(el) == CHARSXP) return el;
  if (TYPEOF(el) != STRSXP) throw ReadError{ReadFailure::kExpectingString, "dct"};
  if (XLENGTH(el) != 1) throw ReadError{ReadFailure::kExpectingSingle, "dct"};
  // A deferred (ALTREP) string is made on first access, which can fail; it
  // is kept by the vector afterwards.
  if (ALTREP(el)) return r_unwind_protect([&] { return STRING_ELT(el, 0); });
  return STRING_ELT(el, 0);
}

// ALTREP vectors (deferred strings and the like) are made ordinary first,
// so the passes below read plain memory.
SEXP plain(SEXP x, ProtectScope& scope) {
  if (!ALTREP(x)) return x;
  return scope(r_unwind_protect([&] { return Rf_duplicate(x); }));
}

// The columns, by measure, made plain: character or list columns of one
// length.
void plain_columns(SEXP cols[kMeasureCount], ProtectScope& scope) {
  for (int m = 0; m < kMeasureCount; ++m) cols[m] = plain(cols[m], scope);
  for (int m = 0; m < kMeasureCount; ++m) {
    if (TYPEOF(cols[m]) != STRSXP && TYPEOF(cols[m]) != VECSXP)
      throw InvalidArgument{"expecting character or list columns"};
    if (XLENGTH(cols[m]) != XLENGTH(cols[kDct]))
      throw InvalidArgument{"expecting columns of one length"};
  }
}

// Every member checked as reading it alone would, in the same order (its
// elements in the order of kByReading), before anything is copied; `member`
// names the one being checked.
void check_members(const SEXP cols[kMeasureCount], R_xlen_t n, R_xlen_t& member) {
  for (R_xlen_t i = 0; i < n; ++i) {
    member = i;
    for (Measure m : kByReading) {
      if (!is_byte_descriptor(m)) {
        dct_text(cols[m], i);
      } else if (TYPEOF(cols[m]) == VECSXP) {
        check_element(VECTOR_ELT(cols[m], i), kMeasures[m].name);
      }
    }
    poll_every(i);
  }
  member = -1;
}

// The dct part (8 bytes per member) of the hash texts, read by the files'
// strict rule; faults go to `problems`.
SEXP read_dct(SEXP dct, R_xlen_t n, Problems& problems, ProtectScope& scope) {
  SEXP out = alloc(RAWSXP, n * 8, scope);
  for (R_xlen_t i = 0; i < n; ++i) {
    const CellPlace at{0, i + 1, kColDct};
    SEXP c = dct_text(dct, i);
    uint64_t v = 0;
    if (c == NA_STRING) {
      report_missing(at, problems);
    } else {
      read_hash_cell(TextSpan{CHAR(c), static_cast<size_t>(LENGTH(c))}, at, problems, &v);
    }
    store_le64(RAW(out) + 8 * i, v);
    poll_every(i);
  }
  return out;
}

SEXP from_columns(SEXP dct, SEXP mw, SEXP rd, SEXP hs, SEXP names, R_xlen_t& member) {
  ProtectScope scope;
  if (names != R_NilValue && (TYPEOF(names) != STRSXP || XLENGTH(names) != XLENGTH(dct)))
    throw InvalidArgument{"expecting NULL or one name per member"};
  SEXP cols[kMeasureCount] = {};
  cols[kDct] = dct, cols[kMw] = mw, cols[kRd] = rd, cols[kHstrada] = hs;
  plain_columns(cols, scope);
  const R_xlen_t n = XLENGTH(cols[kDct]);
  check_members(cols, n, member);

  Problems problems;
  SEXP dct_part = read_dct(cols[kDct], n, problems, scope);
  SEXP bytes[kMeasureCount] = {}, lengths[kMeasureCount] = {};
  for (int m = 0; m < kMeasureCount; ++m) {
    if (!is_byte_descriptor(m)) continue;
    const PackedColumn p = TYPEOF(cols[m]) == VECSXP
                               ? pack_list(cols[m], scope)
                               : pack_text(cols[m], kTableColumnOf[m], problems, scope);
    bytes[m] = p.bytes;
    lengths[m] = p.lengths;
  }
  if (problems.found > 0) return problems_to_r(problems, scope);
  return make_set(names, dct_part, bytes, lengths, scope);
}

// ---------------------------------------------------------------------------
// A set from a delimited file: the core reads it, the sink below keeps the
// rows in pieces and makes the set's vectors at the end, each piece released
// once copied (the peak is the set and a piece).

class SetSink : public Problems {
 public:
  void header(const bool* has_column) override { named_ = has_column[kColName]; }
  void row(const TableRow& r) override {
    ++rows_;
    unsigned char d[8];
    store_le64(d, r.dct);
    dct_.append(d, 8);
    for (int c = 0; c < 3; ++c) {
      bytes_[c].append(r.bytes[c], static_cast<size_t>(r.lengths[c]));
      lengths_[c].append(&r.lengths[c], sizeof(int));
    }
    if (named_) {
      const int len = static_cast<int>(r.name.size);
      name_text_.append_whole(r.name.data, r.name.size);
      name_lengths_.append(&len, sizeof len);
    }
  }
  void poll() override { poll_interrupt(); }

  SEXP make(ProtectScope& scope) {
    const R_xlen_t n = static_cast<R_xlen_t>(rows_);
    SEXP dct = alloc(RAWSXP, n * 8, scope);
    dct_.drain(RAW(dct));
    SEXP bytes[kMeasureCount] = {}, lengths[kMeasureCount] = {};
    for (int c = 0; c < 3; ++c) {
      const Measure m = kTableBytes[c];
      lengths[m] = alloc(INTSXP, n, scope);
      lengths_[c].drain(reinterpret_cast<unsigned char*>(INTEGER(lengths[m])));
      bytes[m] = alloc(RAWSXP, static_cast<R_xlen_t>(bytes_[c].size()), scope);
      bytes_[c].drain(RAW(bytes[m]));
    }
    SEXP names = named_ ? make_names(n, scope) : R_NilValue;
    return make_set(names, dct, bytes, lengths, scope);
  }

 private:
  SEXP make_names(R_xlen_t n, ProtectScope& scope) {
    std::vector<int> len(static_cast<size_t>(n));
    if (n > 0) name_lengths_.drain(reinterpret_cast<unsigned char*>(len.data()));
    SEXP names = alloc(STRSXP, n, scope);
    for (R_xlen_t i = 0; i < n; ++i) {
      const size_t k = static_cast<size_t>(len[static_cast<size_t>(i)]);
      const unsigned char* p = name_text_.take(k);
      set_string(names, i, k ? reinterpret_cast<const char*>(p) : "", k);
      poll_every(i);
    }
    return names;
  }

  bool named_ = false;
  int64_t rows_ = 0;
  ChunkedBuffer dct_, bytes_[3], lengths_[3], name_text_, name_lengths_;
};

char one_sep(SEXP sep) {
  if (TYPEOF(sep) != STRSXP || XLENGTH(sep) != 1 || LENGTH(STRING_ELT(sep, 0)) != 1)
    throw InvalidArgument{"expecting a one-character separator"};
  return CHAR(STRING_ELT(sep, 0))[0];
}

SEXP read_table(SEXP path, SEXP sep) {
  const char s = one_sep(sep);
  const char* file = path_arg(path);
  ProtectScope scope;
  SetSink sink;
  TableSummary summary;
  try {
    FileSource in(
        file, [](void*) { poll_interrupt(); }, nullptr);
    summary = read_signature_table(in, s, sink);
  } catch (const FileError& e) {
    return file_error_to_r(e.what(), scope);
  }
  return sink.found > 0 ? problems_to_r(sink, scope, &summary) : sink.make(scope);
}

// ---------------------------------------------------------------------------
// A set written to a delimited file, in one pass, replacing the file only
// once the whole of it is on disk. A name that would not read back as it is
// (NA, in bytes, not valid UTF-8) ends the write before the file is
// replaced: list(name_error = why, member = i).

bool flag_arg(SEXP x) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1) throw InvalidArgument{"expecting TRUE or FALSE"};
  return LOGICAL(x)[0] == TRUE;
}

// Why the name cannot be written, or nullptr. `utf8_locale`: native strings
// are UTF-8 (and must be valid as such).
const char* unwritable_name(SEXP c, bool utf8_locale) {
  if (c == NA_STRING) return "na";
  const cetype_t enc = Rf_getCharCE(c);
  if (enc == CE_BYTES) return "bytes";
  if ((enc == CE_UTF8 || (enc == CE_NATIVE && utf8_locale)) &&
      !is_valid_utf8(TextSpan{CHAR(c), static_cast<size_t>(LENGTH(c))})) {
    return "utf8";
  }
  return nullptr;
}

// The UTF-8 text of a name that can be written.
TextSpan utf8_text(SEXP c) {
  const char* t = CHAR(c);
  if (Rf_getCharCE(c) != CE_UTF8) {
    r_unwind_protect([&] {
      t = Rf_translateCharUTF8(c);
      return R_NilValue;
    });
  }
  return TextSpan{t, std::strlen(t)};
}

SEXP name_error_to_r(const char* why, R_xlen_t member, ProtectScope& scope) {
  SEXP out = named_list({"name_error", "member"}, scope);
  SET_VECTOR_ELT(out, 0, strings(&why, 1, scope));
  SET_VECTOR_ELT(out, 1, scalar_real(static_cast<double>(member) + 1, scope));
  return out;
}

// Writes every member of `h` as a row of `w`, up to the first whose name
// cannot be written: its position then (why in `why`), otherwise -1.
R_xlen_t write_rows(const PackedRead& h, TableWriter& w, bool utf8, const char** why) {
  const bool named = h.names != R_NilValue;
  const unsigned char* p[3];
  for (int c = 0; c < 3; ++c) p[c] = h.column(kTableBytes[c]).bytes;
  int len[3];
  for (R_xlen_t i = 0; i < static_cast<R_xlen_t>(h.set.n); ++i) {
    TextSpan name;
    if (named) {
      SEXP c = STRING_ELT(h.names, i);
      if ((*why = unwritable_name(c, utf8)) != nullptr) return i;
      name = utf8_text(c);
    }
    for (int c = 0; c < 3; ++c) len[c] = h.lengths[kTableBytes[c]][i];
    w.row(name, load_le64(h.set.dct + 8 * i), p, len);
    for (int c = 0; c < 3; ++c) p[c] += len[c];
    if ((i & 0x1FFF) == 0x1FFF) poll_interrupt();  // about every 10 ms of writing
  }
  return -1;
}

SEXP write_table(SEXP set, SEXP path, SEXP sep, SEXP utf8_locale) {
  const char s = one_sep(sep);
  const char* file = path_arg(path);
  const bool utf8 = flag_arg(utf8_locale);
  PackedRead h;
  read_packed(set, h);  // every column, read in order
  ProtectScope scope;
  try {
    AtomicFile out(file);
    TableWriter w(out, s, h.names != R_NilValue);
    const char* why = nullptr;
    const R_xlen_t bad = write_rows(h, w, utf8, &why);
    // The temporary file goes with `out`, the old one stays.
    if (bad >= 0) return name_error_to_r(why, bad, scope);
    out.commit();
  } catch (const FileError& e) {
    return file_error_to_r(e.what(), scope);
  }
  return R_NilValue;
}

// ---------------------------------------------------------------------------
// The columns of a set.

// The dct texts: "0x" and 16 hexadecimal digits.
SEXP dct_texts(const PackedRead& h, ProtectScope& scope) {
  const R_xlen_t n = static_cast<R_xlen_t>(h.set.n);
  SEXP out = alloc(STRSXP, n, scope);
  for (R_xlen_t i = 0; i < n; ++i) {
    char text[kHashTextSize];
    format_hash_text(load_le64(h.set.dct + 8 * i), text);
    set_string(out, i, text, kHashTextSize);
    poll_every(i);
  }
  return out;
}

// Member i of the list `out` set to p[0..len) as a raw or integer vector.
void set_byte_vector(SEXP out, R_xlen_t i, SEXPTYPE type, const unsigned char* p, int len) {
  ProtectScope scope;
  SEXP v = alloc(type, len, scope);
  if (type == RAWSXP) {
    if (len) std::memcpy(RAW(v), p, static_cast<size_t>(len));
  } else {
    int* w = INTEGER(v);
    for (int k = 0; k < len; ++k) w[k] = p[k];
  }
  SET_VECTOR_ELT(out, i, v);
}

// Byte descriptor m: a list of integer vectors (mode 0), of raw vectors (1)
// or text (2).
SEXP byte_column(const PackedRead& h, int m, int mode, ProtectScope& scope) {
  const R_xlen_t n = static_cast<R_xlen_t>(h.set.n);
  SEXP out = alloc(mode == 2 ? STRSXP : VECSXP, n, scope);
  const unsigned char* p = h.column(m).bytes;
  std::vector<char> text;
  for (R_xlen_t i = 0; i < n; ++i) {
    const int len = h.lengths[m][i];
    if (mode == 2) {
      text.resize(static_cast<size_t>(len) * 4 + 1);
      set_string(out, i, text.data(), format_byte_text(p, static_cast<size_t>(len), text.data()));
    } else {
      set_byte_vector(out, i, mode == 1 ? RAWSXP : INTSXP, p, len);
    }
    p += len;
    poll_every(i);
  }
  return out;
}

// list(dct, mw, rd, hstrada); mode 0: lists of integer vectors; 1: lists of
// raw vectors; 2: text.
SEXP set_columns(SEXP set, SEXP mode_r) {
  const int mode = int_arg(mode_r, 0, 2, "expecting a mode from 0 to 2");
  PackedRead h;
  read_packed(set, h);
  ProtectScope scope;
  const char* names[kMeasureCount];
  for (int m = 0; m < kMeasureCount; ++m) names[m] = kMeasures[m].name;
  SEXP out = named_list(names, kMeasureCount, scope);
  for (int m = 0; m < kMeasureCount; ++m) {
    SET_VECTOR_ELT(out, m,
                   is_byte_descriptor(m) ? byte_column(h, m, mode, scope) : dct_texts(h, scope));
  }
  return out;
}

}  // namespace
}  // namespace ferrolune

using ferrolune::entry;

// A set's packed parts from the columns of a data frame: `dct` a character
// vector (or a list of strings), `mw`, `rd` and `hstrada` each a list of
// integer-like vectors or a character vector of blank-separated bytes.
// `names` is NULL or one name per member. Gives the set, or list(problems =
// ...) for bad byte texts; a member that cannot be read is an error naming
// it.
extern "C" PH_EXPORT SEXP FerroluneSetFromColumns(SEXP dct, SEXP mw, SEXP rd, SEXP hstrada,
                                                  SEXP names) {
  return ferrolune::entry_reading(names, [&](R_xlen_t& member) {
    return ferrolune::from_columns(dct, mw, rd, hstrada, names, member);
  });
}

// A set from the delimited file at `path` (any kind of file, read to its
// end), list(problems = ..., header, fields) naming every fault with its
// line and column, or list(file_error = reason) when it cannot be read.
extern "C" PH_EXPORT SEXP FerroluneSetReadTable(SEXP path, SEXP sep) {
  return entry([&] { return ferrolune::read_table(path, sep); });
}

// Writes the set to the file at `path`, replacing it only once the new one
// is whole on disk: NULL, list(file_error = reason), or list(name_error =
// "na" / "bytes" / "utf8", member) for a name that would not read back.
// `utf8_locale`: TRUE when native strings are UTF-8.
extern "C" PH_EXPORT SEXP FerroluneSetWriteTable(SEXP set, SEXP path, SEXP sep, SEXP utf8_locale) {
  return entry([&] { return ferrolune::write_table(set, path, sep, utf8_locale); });
}

// The columns of a set: dct as hash texts, the byte descriptors as lists of
// integer vectors (mode 0), of raw vectors (1) or as text (2).
extern "C" PH_EXPORT SEXP FerroluneSetColumns(SEXP set, SEXP mode) {
  return entry([&] { return ferrolune::set_columns(set, mode); });
}
