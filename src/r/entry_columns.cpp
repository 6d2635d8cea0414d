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
// As in the other entry files, everything that owns a C++ object or an R
// protection lives in a function that lets no exception out; the exported
// functions hold nothing with a destructor.
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/byte_text.h"
#include "core/chunked_buffer.h"
#include "core/file_io.h"
#include "core/packed_set.h"
#include "core/signature_table.h"
#include "core/signature_writer.h"
#include "ph_export.h"
#include "r/conditions.h"
#include "r/guard.h"
#include "r/packed_reader.h"
#include "r/packed_writer.h"
#include "r/read_signature.h"

namespace ferrolune {
namespace {

struct ColumnsResult {
  Failure failure;  // failure.member: the member being read when a read failed
  SEXP value = R_NilValue;
};

// Every 65,536 members (or `mask` + 1), honours a pending interrupt (or a
// time limit that has passed) as R's own: the jump is stopped, the C++
// frames unwind (RUnwind), and the entry point resumes it.
void poll(R_xlen_t i, R_xlen_t mask = 0xFFFF) {
  if ((i & mask) != mask) return;
  r_unwind_protect([] {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

SEXP alloc(SEXPTYPE type, R_xlen_t n) {
  return r_unwind_protect([&] { return Rf_allocVector(type, n); });
}

SEXP make_char(const char* p, size_t n, cetype_t enc) {
  return r_unwind_protect([&] { return Rf_mkCharLenCE(p, static_cast<int>(n), enc); });
}

// A named list of `n` values, protected by `scope`.
SEXP named_list(const char* const* names, const SEXP* values, int n, ProtectScope& scope) {
  SEXP out = scope(alloc(VECSXP, n));
  SEXP nm = scope(alloc(STRSXP, n));
  for (int k = 0; k < n; ++k) {
    SET_VECTOR_ELT(out, k, values[k]);
    SET_STRING_ELT(nm, k, make_char(names[k], std::strlen(names[k]), CE_UTF8));
  }
  r_unwind_protect([&] {
    Rf_setAttrib(out, R_NamesSymbol, nm);
    return R_NilValue;
  });
  return out;
}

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

SEXP mk_string(const std::string& s) { return make_char(s.data(), s.size(), CE_UTF8); }

// list(problems = list(line, row, token, count, column_index, column, fault,
// text, found), header, fields): `header` and `fields` describe a file's
// header line (NULL for a data frame).
SEXP problems_to_r(const Problems& p, ProtectScope& scope, const TableSummary* file = nullptr) {
  const R_xlen_t n = static_cast<R_xlen_t>(p.fault.size());
  SEXP cols[9];
  const std::vector<double>* reals[] = {&p.line, &p.row_no, &p.token, &p.count};
  for (int k = 0; k < 4; ++k) {
    cols[k] = scope(alloc(REALSXP, n));
    if (n) std::memcpy(REAL(cols[k]), reals[k]->data(), static_cast<size_t>(n) * sizeof(double));
  }
  cols[4] = scope(alloc(INTSXP, n));
  cols[5] = scope(alloc(STRSXP, n));
  cols[6] = scope(alloc(STRSXP, n));
  cols[7] = scope(alloc(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    const int c = p.column[k];
    INTEGER(cols[4])[i] = c;
    SET_STRING_ELT(cols[5], i, c >= 0 && c < kTableColumns ? mk_string(table_column_name(c)) : NA_STRING);
    SET_STRING_ELT(cols[6], i, mk_string(table_fault_name(static_cast<TableFault>(p.fault[k]))));
    SET_STRING_ELT(cols[7], i, mk_string(p.text[k]));
  }
  cols[8] = scope(alloc(REALSXP, 1));
  REAL(cols[8])[0] = static_cast<double>(p.found);
  const char* const names[] = {"line",  "row",   "token", "count", "column_index",
                               "column", "fault", "text",  "found"};
  SEXP outer_values[3];
  outer_values[0] = named_list(names, cols, 9, scope);
  outer_values[1] = file ? scope(r_unwind_protect([&] { return Rf_ScalarString(mk_string(file->header)); }))
                         : R_NilValue;
  outer_values[2] = file ? scope(r_unwind_protect([&] { return Rf_ScalarInteger(file->fields); }))
                         : R_NilValue;
  const char* const outer[] = {"problems", "header", "fields"};
  return named_list(outer, outer_values, 3, scope);
}

// list(file_error = reason).
SEXP file_error_to_r(const char* reason, ProtectScope& scope) {
  SEXP v = scope(r_unwind_protect([&] { return Rf_mkString(reason); }));
  const char* const names[] = {"file_error"};
  return named_list(names, &v, 1, scope);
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

// A byte descriptor held as a character vector, one text per member, read
// by the files' rules; faults (NA included) go to `problems`.
PackedColumn pack_text(SEXP strings, int column, Problems& problems, ProtectScope& scope) {
  const R_xlen_t n = XLENGTH(strings);
  PackedColumn out;
  out.lengths = scope(alloc(INTSXP, n));
  int* len = INTEGER(out.lengths);
  int64_t total = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    TextSpan s;
    int64_t k = 0;
    if (string_at(strings, i, &s)) {
      k = byte_cell_length(s, CellPlace{0, i + 1, column}, problems);
      if (k < 0) k = 0;
    }
    len[i] = static_cast<int>(k);
    total += k;
    poll(i);
  }
  out.bytes = scope(alloc(RAWSXP, static_cast<R_xlen_t>(total)));
  unsigned char* dst = RAW(out.bytes);
  for (R_xlen_t i = 0; i < n; ++i) {
    const CellPlace at{0, i + 1, column};
    TextSpan s;
    if (!string_at(strings, i, &s)) {
      report_missing(at, problems);
    } else if (len[i] > 0 || count_byte_tokens(s) == 0) {
      read_byte_cell(s, at, problems, dst);
    }
    dst += len[i];
    poll(i);
  }
  return out;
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

PackedColumn pack_list(SEXP col, ProtectScope& scope) {
  const R_xlen_t n = XLENGTH(col);
  PackedColumn out;
  out.lengths = scope(alloc(INTSXP, n));
  int* len = INTEGER(out.lengths);
  int64_t total = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    len[i] = static_cast<int>(XLENGTH(VECTOR_ELT(col, i)));
    total += len[i];
  }
  out.bytes = scope(alloc(RAWSXP, static_cast<R_xlen_t>(total)));
  unsigned char* dst = RAW(out.bytes);
  for (R_xlen_t i = 0; i < n; ++i) {
    copy_element(VECTOR_ELT(col, i), dst);
    dst += len[i];
    poll(i);
  }
  return out;
}

// The set of these parts, named by `names` (NULL or one name per member).
SEXP packed_set(SEXP names, SEXP dct, const PackedColumn& mw, const PackedColumn& rd,
                const PackedColumn& hs, ProtectScope& scope) {
  SEXP bytes[kMeasureCount] = {}, lengths[kMeasureCount] = {};
  bytes[kMw] = mw.bytes, bytes[kRd] = rd.bytes, bytes[kHstrada] = hs.bytes;
  lengths[kMw] = mw.lengths, lengths[kRd] = rd.lengths, lengths[kHstrada] = hs.lengths;
  return make_set(names, dct, bytes, lengths, scope);
}

void put_dct(uint64_t v, unsigned char* d) {
  for (int k = 0; k < 8; ++k, v >>= 8) d[k] = static_cast<unsigned char>(v & 0xFF);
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

void from_columns(SEXP dct, SEXP mw, SEXP rd, SEXP hs, SEXP names, ColumnsResult& r) {
  ProtectScope scope;
  if (names != R_NilValue && (TYPEOF(names) != STRSXP || XLENGTH(names) != XLENGTH(dct)))
    throw InvalidArgument{"expecting NULL or one name per member"};
  SEXP cols[4] = {plain(dct, scope), plain(mw, scope), plain(rd, scope), plain(hs, scope)};
  for (int k = 0; k < 4; ++k) {
    if (TYPEOF(cols[k]) != STRSXP && TYPEOF(cols[k]) != VECSXP)
      throw InvalidArgument{"expecting character or list columns"};
    if (XLENGTH(cols[k]) != XLENGTH(cols[0]))
      throw InvalidArgument{"expecting columns of one length"};
  }
  dct = cols[0];
  mw = cols[1];
  rd = cols[2];
  hs = cols[3];
  const R_xlen_t n = XLENGTH(dct);

  // Every member is checked as reading it alone would, in the same order
  // (mw, hstrada, rd, then dct), before anything is copied.
  SEXP bytes_in_order[3] = {mw, hs, rd};
  const char* names_in_order[3] = {"mw", "hstrada", "rd"};
  for (R_xlen_t i = 0; i < n; ++i) {
    r.failure.member = i;
    for (int k = 0; k < 3; ++k) {
      if (TYPEOF(bytes_in_order[k]) == VECSXP)
        check_element(VECTOR_ELT(bytes_in_order[k], i), names_in_order[k]);
    }
    dct_text(dct, i);
    poll(i);
  }
  r.failure.member = -1;

  // The hash texts of a table take the files' strict rule.
  Problems problems;
  SEXP dct_r = scope(alloc(RAWSXP, n * 8));
  for (R_xlen_t i = 0; i < n; ++i) {
    const CellPlace at{0, i + 1, kColDct};
    SEXP c = dct_text(dct, i);
    uint64_t v = 0;
    if (c == NA_STRING) {
      report_missing(at, problems);
    } else {
      read_hash_cell(TextSpan{CHAR(c), static_cast<size_t>(LENGTH(c))}, at, problems, &v);
    }
    put_dct(v, RAW(dct_r) + 8 * i);
    poll(i);
  }

  auto pack = [&](SEXP col, int column) {
    if (TYPEOF(col) == VECSXP) return pack_list(col, scope);
    return pack_text(col, column, problems, scope);
  };
  PackedColumn mw_p = pack(mw, kColMw);
  PackedColumn rd_p = pack(rd, kColRd);
  PackedColumn hs_p = pack(hs, kColHstrada);
  if (problems.found > 0) {
    r.value = problems_to_r(problems, scope);
    return;
  }
  r.value = packed_set(names, dct_r, mw_p, rd_p, hs_p, scope);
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
    put_dct(r.dct, d);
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
  void poll() override {
    r_unwind_protect([] {
      R_CheckUserInterrupt();
      return R_NilValue;
    });
  }
  static void poll_fn(void* self) { static_cast<SetSink*>(self)->poll(); }

  SEXP make(ProtectScope& scope) {
    const R_xlen_t n = static_cast<R_xlen_t>(rows_);
    SEXP dct = scope(alloc(RAWSXP, n * 8));
    dct_.drain(RAW(dct));
    PackedColumn cols[3];
    for (int c = 0; c < 3; ++c) {
      cols[c].lengths = scope(alloc(INTSXP, n));
      lengths_[c].drain(reinterpret_cast<unsigned char*>(INTEGER(cols[c].lengths)));
      cols[c].bytes = scope(alloc(RAWSXP, static_cast<R_xlen_t>(bytes_[c].size())));
      bytes_[c].drain(RAW(cols[c].bytes));
    }
    SEXP names = R_NilValue;
    if (named_) {
      std::vector<int> len(static_cast<size_t>(n));
      if (n > 0) name_lengths_.drain(reinterpret_cast<unsigned char*>(len.data()));
      names = scope(alloc(STRSXP, n));
      for (R_xlen_t i = 0; i < n; ++i) {
        const size_t k = static_cast<size_t>(len[static_cast<size_t>(i)]);
        const unsigned char* p = name_text_.take(k);
        SET_STRING_ELT(names, i, make_char(k ? reinterpret_cast<const char*>(p) : "", k, CE_UTF8));
        ::ferrolune::poll(i);
      }
    }
    return packed_set(names, dct, cols[0], cols[1], cols[2], scope);
  }

 private:
  bool named_ = false;
  int64_t rows_ = 0;
  ChunkedBuffer dct_, bytes_[3], lengths_[3], name_text_, name_lengths_;
};

char one_sep(SEXP sep) {
  if (TYPEOF(sep) != STRSXP || XLENGTH(sep) != 1 || LENGTH(STRING_ELT(sep, 0)) != 1)
    throw InvalidArgument{"expecting a one-character separator"};
  return CHAR(STRING_ELT(sep, 0))[0];
}

const char* one_path(SEXP path) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
    throw InvalidArgument{"expecting a path"};
  return CHAR(STRING_ELT(path, 0));
}

void read_table(SEXP path, SEXP sep, ColumnsResult& r) {
  const char s = one_sep(sep);
  const char* file = one_path(path);
  ProtectScope scope;
  SetSink sink;
  TableSummary summary;
  try {
    FileSource in(file, &SetSink::poll_fn, &sink);
    summary = read_signature_table(in, s, sink);
  } catch (const FileError& e) {
    r.value = file_error_to_r(e.what(), scope);
    return;
  }
  r.value = sink.found > 0 ? problems_to_r(sink, scope, &summary) : sink.make(scope);
}

// ---------------------------------------------------------------------------
// A set written to a delimited file, in one pass, replacing the file only
// once the whole of it is on disk. A name that would not read back as it is
// (NA, in bytes, not valid UTF-8) ends the write before the file is
// replaced: list(name_error = why, member = i).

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

SEXP name_error_to_r(const char* why, R_xlen_t member, ProtectScope& scope) {
  SEXP v[2];
  v[0] = scope(r_unwind_protect([&] { return Rf_mkString(why); }));
  v[1] = scope(r_unwind_protect([&] { return Rf_ScalarReal(static_cast<double>(member) + 1); }));
  const char* const names[] = {"name_error", "member"};
  return named_list(names, v, 2, scope);
}

void write_table(SEXP set, SEXP path, SEXP sep, SEXP utf8_locale, ColumnsResult& r) {
  const char s = one_sep(sep);
  const char* file = one_path(path);
  if (TYPEOF(utf8_locale) != LGLSXP || XLENGTH(utf8_locale) != 1)
    throw InvalidArgument{"expecting TRUE or FALSE"};
  const bool utf8 = LOGICAL(utf8_locale)[0] == TRUE;
  PackedRead h;
  read_packed(set, h);  // every column, read in order
  ProtectScope scope;
  try {
    AtomicFile out(file);
    const bool named = h.names != R_NilValue;
    TableWriter w(out, s, named);
    // The writer takes mw, rd and hstrada in that order.
    const int c_of[3] = {kMw, kRd, kHstrada};
    const unsigned char* p[3];
    for (int c = 0; c < 3; ++c) p[c] = h.column(c_of[c]).bytes;
    int len[3];
    for (R_xlen_t i = 0; i < static_cast<R_xlen_t>(h.set.n); ++i) {
      TextSpan name;
      if (named) {
        SEXP c = STRING_ELT(h.names, i);
        if (const char* why = unwritable_name(c, utf8)) {
          r.value = name_error_to_r(why, i, scope);
          return;  // the temporary file goes, the old one stays
        }
        const char* t = CHAR(c);
        if (Rf_getCharCE(c) != CE_UTF8) {
          r_unwind_protect([&] {
            t = Rf_translateCharUTF8(c);
            return R_NilValue;
          });
        }
        name = TextSpan{t, std::strlen(t)};
      }
      for (int c = 0; c < 3; ++c) len[c] = h.lengths[c_of[c]][i];
      w.row(name, load_le64(h.set.dct + 8 * i), p, len);
      for (int c = 0; c < 3; ++c) p[c] += len[c];
      poll(i, 0x1FFF);  // about every 10 ms of writing
    }
    out.commit();
  } catch (const FileError& e) {
    r.value = file_error_to_r(e.what(), scope);
    return;
  }
  r.value = R_NilValue;
}

// ---------------------------------------------------------------------------
// The columns of a set.

// mode 0: lists of integer vectors; 1: lists of raw vectors; 2: text.
void set_columns(SEXP set, SEXP mode_r, ColumnsResult& r) {
  if (TYPEOF(mode_r) != INTSXP || XLENGTH(mode_r) != 1 || INTEGER(mode_r)[0] < 0 ||
      INTEGER(mode_r)[0] > 2)
    throw InvalidArgument{"expecting a mode from 0 to 2"};
  const int mode = INTEGER(mode_r)[0];
  PackedRead h;
  read_packed(set, h);
  ProtectScope scope;
  const R_xlen_t n = static_cast<R_xlen_t>(h.set.n);
  const int c_of[3] = {kMw, kRd, kHstrada};
  SEXP out[4];
  out[0] = scope(alloc(STRSXP, n));
  static const char kHex[] = "0123456789abcdef";
  for (R_xlen_t i = 0; i < n; ++i) {
    char buf[18] = {'0', 'x'};
    const unsigned char* d = h.set.dct + 8 * i;
    for (int k = 0; k < 8; ++k) {
      buf[2 + 2 * k] = kHex[d[7 - k] >> 4];
      buf[3 + 2 * k] = kHex[d[7 - k] & 0xF];
    }
    SET_STRING_ELT(out[0], i, make_char(buf, 18, CE_UTF8));
    poll(i);
  }
  std::vector<char> text;
  for (int c = 0; c < 3; ++c) {
    out[c + 1] = scope(alloc(mode == 2 ? STRSXP : VECSXP, n));
    const unsigned char* p = h.column(c_of[c]).bytes;
    for (R_xlen_t i = 0; i < n; ++i) {
      const int len = h.lengths[c_of[c]][i];
      if (mode == 2) {
        text.resize(static_cast<size_t>(len) * 4 + 1);
        char* w = text.data();
        char* start = w;
        for (int k = 0; k < len; ++k) {
          if (k) *w++ = ' ';
          const unsigned v = p[k];
          if (v >= 100) *w++ = static_cast<char>('0' + v / 100);
          if (v >= 10) *w++ = static_cast<char>('0' + v / 10 % 10);
          *w++ = static_cast<char>('0' + v % 10);
        }
        SET_STRING_ELT(out[c + 1], i, make_char(start, static_cast<size_t>(w - start), CE_UTF8));
      } else if (mode == 1) {
        SEXP v = alloc(RAWSXP, len);
        SET_VECTOR_ELT(out[c + 1], i, v);
        if (len) std::memcpy(RAW(v), p, static_cast<size_t>(len));
      } else {
        SEXP v = alloc(INTSXP, len);
        SET_VECTOR_ELT(out[c + 1], i, v);
        int* w = INTEGER(v);
        for (int k = 0; k < len; ++k) w[k] = p[k];
      }
      p += len;
      poll(i);
    }
  }
  const char* const names[] = {"dct", "mw", "rd", "hstrada"};
  r.value = named_list(names, out, 4, scope);
}

// Hands the result to R, or raises the failure; called once nothing of the
// call is left but `r`.
SEXP finish(const ColumnsResult& r, SEXP member_names = R_NilValue) {
  if (r.failure.outcome == Outcome::kOk) return r.value;
  raise_failure(r.failure, member_names);
}

}  // namespace
}  // namespace ferrolune

// A set's packed parts from the columns of a data frame: `dct` a character
// vector (or a list of strings), `mw`, `rd` and `hstrada` each a list of
// integer-like vectors or a character vector of blank-separated bytes.
// `names` is NULL or one name per member. Gives the set, or list(problems =
// ...) for bad byte texts; a member that cannot be read is an error naming
// it.
extern "C" PH_EXPORT SEXP FerroluneSetFromColumns(SEXP dct, SEXP mw, SEXP rd, SEXP hstrada,
                                                  SEXP names) {
  using namespace ferrolune;
  ensure_unwind_token();
  ColumnsResult r;
  run_catching(r.failure, [&] { from_columns(dct, mw, rd, hstrada, names, r); });
  return finish(r, names);
}

// A set from the delimited file at `path` (any kind of file, read to its
// end), list(problems = ..., header, fields) naming every fault with its
// line and column, or list(file_error = reason) when it cannot be read.
extern "C" PH_EXPORT SEXP FerroluneSetReadTable(SEXP path, SEXP sep) {
  using namespace ferrolune;
  ensure_unwind_token();
  ColumnsResult r;
  run_catching(r.failure, [&] { read_table(path, sep, r); });
  return finish(r);
}

// Writes the set to the file at `path`, replacing it only once the new one
// is whole on disk: NULL, list(file_error = reason), or list(name_error =
// "na" / "bytes" / "utf8", member) for a name that would not read back.
// `utf8_locale`: TRUE when native strings are UTF-8.
extern "C" PH_EXPORT SEXP FerroluneSetWriteTable(SEXP set, SEXP path, SEXP sep, SEXP utf8_locale) {
  using namespace ferrolune;
  ensure_unwind_token();
  ColumnsResult r;
  run_catching(r.failure, [&] { write_table(set, path, sep, utf8_locale, r); });
  return finish(r);
}

// The columns of a set: dct as hash texts, the byte descriptors as lists of
// integer vectors (mode 0), of raw vectors (1) or as text (2).
extern "C" PH_EXPORT SEXP FerroluneSetColumns(SEXP set, SEXP mode) {
  using namespace ferrolune;
  ensure_unwind_token();
  ColumnsResult r;
  run_catching(r.failure, [&] { set_columns(set, mode, r); });
  return finish(r);
}
