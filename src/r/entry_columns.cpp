// The R entry points for signatures in columns: a set from the columns of a
// data frame, a set from the text of a delimited file, and the columns of a
// set (for as.data.frame() and the writers).
//
// Both readers go through the same two passes per byte descriptor: count
// each member's bytes, allocate the packed part once at its exact size,
// then parse or copy straight into it. No R object per member is made.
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
#include <vector>
#include <new>

#include "core/byte_text.h"
#include "core/hexhash.h"
#include "core/pairs.h"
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

// Every 65,536 members, honours a pending interrupt (or a time limit that
// has passed) as R's own: the jump is stopped, the C++ frames unwind
// (RUnwind), and the entry point resumes it.
void poll(R_xlen_t i) {
  if ((i & 0xFFFF) != 0xFFFF) return;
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

const char* const kColumnNames[kTableColumns] = {"name", "dct", "mw", "rd", "hstrada"};

// ---------------------------------------------------------------------------
// Problems found in text, handed to R as columns (R words the messages).

// Problems beyond the tables' own faults.
constexpr int kFaultNa = 100;  // an NA where a byte text was expected

struct Problems {
  std::vector<double> line, row, token, count;
  std::vector<int> column, fault;
  std::vector<TextSpan> text;
  int64_t found = 0;
  static constexpr size_t kMax = 1000;

  void add(int fault_code, int64_t line_no, int64_t row_no, int col, int64_t token_no,
           int64_t fields, TextSpan t) {
    ++found;
    if (fault.size() >= kMax) return;
    fault.push_back(fault_code);
    line.push_back(static_cast<double>(line_no));
    row.push_back(static_cast<double>(row_no));
    column.push_back(col);
    token.push_back(static_cast<double>(token_no));
    count.push_back(static_cast<double>(fields));
    text.push_back(t);
  }
  void add(const TableProblem& p) {
    add(static_cast<int>(p.fault), p.line, p.row, p.column, p.token, p.count, p.text);
  }
};

// The offending text as printable ASCII: at most 40 characters, other bytes
// as \xHH, "..." when cut.
SEXP shown_text(TextSpan t) {
  char buf[4 * 40 + 8];
  size_t o = 0;
  const size_t n = t.size < 40 ? t.size : 40;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(t.data[i]);
    if (c >= 0x20 && c < 0x7F) {
      buf[o++] = static_cast<char>(c);
    } else {
      std::snprintf(buf + o, 5, "\\x%02X", c);
      o += 4;
    }
  }
  if (t.size > n) {
    std::memcpy(buf + o, "...", 3);
    o += 3;
  }
  return make_char(buf, o, CE_UTF8);
}

SEXP problems_to_r(const Problems& p, ProtectScope& scope) {
  const R_xlen_t n = static_cast<R_xlen_t>(p.fault.size());
  SEXP cols[9];
  const std::vector<double>* reals[] = {&p.line, &p.row, &p.token, &p.count};
  for (int k = 0; k < 4; ++k) {
    cols[k] = scope(alloc(REALSXP, n));
    if (n) std::memcpy(REAL(cols[k]), reals[k]->data(), static_cast<size_t>(n) * sizeof(double));
  }
  cols[4] = scope(alloc(INTSXP, n));
  cols[5] = scope(alloc(STRSXP, n));
  cols[6] = scope(alloc(INTSXP, n));
  cols[7] = scope(alloc(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const int c = p.column[static_cast<size_t>(i)];
    INTEGER(cols[4])[i] = c;
    SET_STRING_ELT(cols[5], i,
                   c >= 0 && c < kTableColumns
                       ? make_char(kColumnNames[c], std::strlen(kColumnNames[c]), CE_UTF8)
                       : NA_STRING);
    INTEGER(cols[6])[i] = p.fault[static_cast<size_t>(i)];
    SET_STRING_ELT(cols[7], i, shown_text(p.text[static_cast<size_t>(i)]));
  }
  cols[8] = scope(alloc(REALSXP, 1));
  REAL(cols[8])[0] = static_cast<double>(p.found);
  const char* const names[] = {"line",  "row",   "token", "count", "column_index",
                               "column", "fault", "text",  "found"};
  SEXP inner = named_list(names, cols, 9, scope);
  const char* const outer[] = {"problems"};
  return named_list(outer, &inner, 1, scope);
}

// ---------------------------------------------------------------------------
// Packing byte descriptors.

struct PackedColumn {
  SEXP bytes = R_NilValue;
  SEXP lengths = R_NilValue;
};

// A byte descriptor held as text, one span per member; `get(i, &span)`
// returns false for a missing value (NA).
template <typename Get>
PackedColumn pack_text(R_xlen_t n, int column, Get&& get, const SignatureTable* table,
                       Problems& problems, ProtectScope& scope) {
  PackedColumn out;
  out.lengths = scope(alloc(INTSXP, n));
  int* len = INTEGER(out.lengths);
  int64_t total = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    TextSpan s;
    int64_t k = get(i, &s) ? count_byte_tokens(s) : 0;
    if (k > INT_MAX) {
      problems.add(static_cast<int>(TableFault::kTooLong), table ? table->lines[i] : 0, i + 1,
                   column, 0, 0, TextSpan{s.data, 0});
      k = 0;
    }
    len[i] = static_cast<int>(k);
    total += k;
    poll(i);
  }
  out.bytes = scope(alloc(RAWSXP, static_cast<R_xlen_t>(total)));
  unsigned char* dst = RAW(out.bytes);
  struct BadCtx {
    Problems* problems;
    int64_t line, row;
    int column;
  };
  for (R_xlen_t i = 0; i < n; ++i) {
    TextSpan s;
    if (!get(i, &s)) {
      problems.add(kFaultNa, 0, i + 1, column, 0, 0, TextSpan{"NA", 2});
      continue;
    }
    if (!parse_byte_text(s, dst)) {
      BadCtx ctx{&problems, table ? table->lines[i] : 0, i + 1, column};
      const int64_t before = problems.found;
      for_each_bad_token(
          s,
          [](void* c, int64_t k, TextSpan t) {
            BadCtx* b = static_cast<BadCtx*>(c);
            b->problems->add(static_cast<int>(TableFault::kBadByte), b->line, b->row, b->column,
                             k, 0, t);
          },
          &ctx);
      // The two readings of a token agree; should they ever not, the text
      // is still refused rather than read with a byte missing.
      if (problems.found == before) {
        problems.add(static_cast<int>(TableFault::kBadByte), ctx.line, ctx.row, column, 0, 0, s);
      }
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

bool string_at(SEXP strings, R_xlen_t i, TextSpan* s) {
  SEXP c = STRING_ELT(strings, i);
  if (c == NA_STRING) return false;
  *s = TextSpan{CHAR(c), static_cast<size_t>(LENGTH(c))};
  return true;
}

// The text of member i's dct as reading a signature finds it.
const char* dct_text(SEXP dct, R_xlen_t i) {
  if (TYPEOF(dct) == STRSXP) return CHAR(STRING_ELT(dct, i));
  SEXP el = VECTOR_ELT(dct, i);
  if (TYPEOF(el) == CHARSXP) return CHAR(el);
  if (TYPEOF(el) != STRSXP) throw ReadError{ReadFailure::kExpectingString, "dct"};
  if (XLENGTH(el) != 1) throw ReadError{ReadFailure::kExpectingSingle, "dct"};
  // A deferred (ALTREP) string is made on first access, which can fail; it
  // is kept by the vector afterwards.
  if (ALTREP(el)) return CHAR(r_unwind_protect([&] { return STRING_ELT(el, 0); }));
  return CHAR(STRING_ELT(el, 0));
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

  SEXP dct_r = scope(alloc(RAWSXP, n * 8));
  for (R_xlen_t i = 0; i < n; ++i) put_dct(parse_hex(dct_text(dct, i)), RAW(dct_r) + 8 * i);

  Problems problems;
  auto pack = [&](SEXP col, int column) {
    if (TYPEOF(col) == VECSXP) return pack_list(col, scope);
    return pack_text(
        n, column, [&](R_xlen_t i, TextSpan* s) { return string_at(col, i, s); }, nullptr,
        problems, scope);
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
// A set from the text of a delimited file.

void read_table(SEXP text, SEXP sep, ColumnsResult& r) {
  if (TYPEOF(text) != RAWSXP) throw InvalidArgument{"expecting the file as a raw vector"};
  if (TYPEOF(sep) != STRSXP || XLENGTH(sep) != 1 || LENGTH(STRING_ELT(sep, 0)) != 1)
    throw InvalidArgument{"expecting a one-character separator"};
  ProtectScope scope;
  text = plain(text, scope);
  const TextSpan all{reinterpret_cast<const char*>(RAW(text)), static_cast<size_t>(XLENGTH(text))};
  SignatureTable table;
  std::vector<TableProblem> found;
  const int64_t n_found =
      split_signature_table(all, CHAR(STRING_ELT(sep, 0))[0], table, found, Problems::kMax);
  Problems problems;
  for (size_t k = 0; k < found.size(); ++k) problems.add(found[k]);
  problems.found = n_found;
  // After a header that cannot be read there are no rows; broken rows have
  // empty cells, so reading on finds the faults of the other rows too.
  const R_xlen_t n = static_cast<R_xlen_t>(table.rows);
  auto cell = [&](R_xlen_t i, int c) -> const TextSpan& {
    return table.cells[static_cast<size_t>(i) * kTableColumns + static_cast<size_t>(c)];
  };

  SEXP dct_r = scope(alloc(RAWSXP, n * 8));
  for (R_xlen_t i = 0; i < n; ++i) {
    if (table.broken[static_cast<size_t>(i)]) continue;
    uint64_t v = 0;
    if (!parse_hex_strict(cell(i, kColDct), &v)) {
      TableProblem p;
      p.fault = TableFault::kBadHex;
      p.line = table.lines[static_cast<size_t>(i)];
      p.row = i + 1;
      p.column = kColDct;
      p.field = table.field_of[kColDct];
      p.text = cell(i, kColDct);
      problems.add(p);
    }
    put_dct(v, RAW(dct_r) + 8 * i);
    poll(i);
  }
  PackedColumn cols[3];
  for (int c = kColMw; c <= kColHstrada; ++c) {
    cols[c - kColMw] = pack_text(
        n, c,
        [&](R_xlen_t i, TextSpan* s) {
          *s = cell(i, c);
          return true;
        },
        &table, problems, scope);
  }
  if (problems.found > 0) {
    r.value = problems_to_r(problems, scope);
    return;
  }
  SEXP names = R_NilValue;
  if (table.field_of[kColName] >= 0) {
    names = scope(alloc(STRSXP, n));
    for (R_xlen_t i = 0; i < n; ++i) {
      const TextSpan& s = cell(i, kColName);
      SET_STRING_ELT(names, i, make_char(s.data, s.size, CE_UTF8));
      poll(i);
    }
  }
  r.value = packed_set(names, dct_r, cols[0], cols[1], cols[2], scope);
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

// A set from the bytes of a delimited file, or
// list(problems = ...) naming every fault with its line and column.
extern "C" PH_EXPORT SEXP FerroluneSetReadTable(SEXP text, SEXP sep) {
  using namespace ferrolune;
  ensure_unwind_token();
  ColumnsResult r;
  run_catching(r.failure, [&] { read_table(text, sep, r); });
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
