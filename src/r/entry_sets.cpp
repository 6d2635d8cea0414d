// The R entry points for signature sets: preparing a set from a list of
// signatures, its subsets, combinations and conversion back to signatures,
// what R shows of it, and the distances between sets. The R form of a set
// is described in packed_reader.h; R asks these routines for everything
// that depends on it.
//
// As in VideoDistance, everything that owns a C++ object or an R protection
// lives in a function that lets no exception out; the exported functions
// hold nothing with a destructor and are the only places where an R error is
// raised or an R jump resumed.
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/descriptors.h"
#include "core/hexhash.h"
#include "core/measures.h"
#include "core/pairs.h"
#include "core/thread_pool.h"
#include "ph_export.h"
#include "r/conditions.h"
#include "r/guard.h"
#include "r/packed_reader.h"
#include "r/packed_writer.h"
#include "r/read_signature.h"

namespace ferrolune {
namespace {

struct CallResult {
  Failure failure;
  SEXP value = R_NilValue;
};

// Honours a pending interrupt, or a time limit that has passed, as R's own
// interrupt or error: R's jump is stopped, the C++ frames unwind (RUnwind)
// and the jump is resumed once they are gone.
void check_interrupt() {
  r_unwind_protect([] {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

SEXP alloc(SEXPTYPE type, R_xlen_t n) {
  return r_unwind_protect([&] { return Rf_allocVector(type, n); });
}

// Positions given by R (1-based doubles, whole, within the set) as 0-based
// indexes.
std::vector<R_xlen_t> positions_of(SEXP index, R_xlen_t n) {
  if (TYPEOF(index) != REALSXP) throw InvalidArgument("expecting positions as a double vector");
  const R_xlen_t m = XLENGTH(index);
  const double* idx = REAL_RO(index);
  std::vector<R_xlen_t> pick(static_cast<size_t>(m));
  for (R_xlen_t k = 0; k < m; ++k) {
    const double p = idx[k];
    if (!(p >= 1 && p <= static_cast<double>(n)) ||
        p != static_cast<double>(static_cast<int64_t>(p))) {
      throw InvalidArgument("positions out of range");
    }
    pick[static_cast<size_t>(k)] = static_cast<R_xlen_t>(p) - 1;
  }
  return pick;
}

// The names of the members at `pick`, or NULL for an unnamed set.
SEXP names_at(SEXP names, const std::vector<R_xlen_t>& pick, ProtectScope& scope) {
  if (names == R_NilValue) return R_NilValue;
  SEXP out = scope(alloc(STRSXP, static_cast<R_xlen_t>(pick.size())));
  // An ALTREP names vector may have to materialise its strings.
  r_unwind_protect([&] {
    for (size_t k = 0; k < pick.size(); ++k) {
      SET_STRING_ELT(out, static_cast<R_xlen_t>(k), STRING_ELT(names, pick[k]));
    }
    return R_NilValue;
  });
  return out;
}

// ---------------------------------------------------------------------------
// Preparing a set.

void prepare(SEXP sigs, CallResult& r) {
  if (TYPEOF(sigs) != VECSXP) throw InvalidArgument("expecting a list of signatures");
  const R_xlen_t n = XLENGTH(sigs);
  SetBuilder b;
  b.dct.reserve(static_cast<size_t>(n) * 8);
  for (R_xlen_t i = 0; i < n; ++i) {
    r.failure.member = i;
    // One signature is read as the single-pair routine reads an argument:
    // the list, then "mw", "hstrada", "rd", then "dct".
    ProtectScope scope;
    const SignatureList list = as_list(VECTOR_ELT(sigs, i), scope);
    SEXP desc[kMeasureCount];
    for (Measure m : kByReading) {
      if (is_byte_descriptor(m)) {
        desc[m] = integer_descriptor(list, kMeasures[m].name, scope);
      } else {
        b.add_dct(parse_hex(text_descriptor(list, scope)));
      }
    }
    for (int c = 0; c < kMeasureCount; ++c) {
      if (!is_byte_descriptor(c)) continue;
      // At most INT_MAX elements, checked on reading.
      const int len = static_cast<int>(XLENGTH(desc[c]));
      SetBuilder::Column& col = b.columns[c];
      const size_t at = col.bytes.size();
      col.bytes.resize(at + static_cast<size_t>(len));
      copy_bytes(desc[c], col.bytes.data() + at);
      col.lengths.push_back(len);
    }
    if (i == 0) b.reserve_like_so_far(n);
    if ((i & 0xFFFF) == 0xFFFF) check_interrupt();
  }
  r.failure.member = -1;
  ProtectScope scope;
  r.value = make_set_parts(b, Rf_getAttrib(sigs, R_NamesSymbol), scope);
}

// ---------------------------------------------------------------------------
// Subsets, combinations, conversion back to signatures, what R shows.

// The bytes of column `c` of the members at `pick`.
void gather_column(const PackedRead& h, int c, const std::vector<R_xlen_t>& pick, SEXP& bytes,
                   SEXP& lens, ProtectScope& scope) {
  const ByteColumn& col = h.column(c);
  int64_t total = 0;
  for (R_xlen_t p : pick) total += col.length(p);
  bytes = scope(alloc(RAWSXP, static_cast<R_xlen_t>(total)));
  lens = scope(alloc(INTSXP, static_cast<R_xlen_t>(pick.size())));
  unsigned char* dst = RAW(bytes);
  int* len = INTEGER(lens);
  for (size_t k = 0; k < pick.size(); ++k) {
    const int l = col.length(pick[k]);
    if (l > 0) std::memcpy(dst, col.at(pick[k]), static_cast<size_t>(l));
    dst += l;
    len[k] = l;
  }
}

// A few members are read through the marks; many, through offsets.
void read_for_picks(PackedRead& h, size_t picks) {
  if (static_cast<int64_t>(picks) > h.set.n / 4) {
    for (int c = 0; c < kMeasureCount; ++c) {
      if (is_byte_descriptor(c)) make_offsets(h, c);
    }
  }
}

void subset(SEXP set, SEXP index, CallResult& r) {
  PackedRead h;
  read_packed(set, h, 0u);
  const std::vector<R_xlen_t> pick = positions_of(index, h.set.n);
  read_for_picks(h, pick.size());
  const R_xlen_t m = static_cast<R_xlen_t>(pick.size());
  ProtectScope scope;
  SEXP dct = scope(alloc(RAWSXP, m * 8));
  for (R_xlen_t k = 0; k < m; ++k)
    std::memcpy(RAW(dct) + 8 * k, h.set.dct + 8 * pick[static_cast<size_t>(k)], 8);
  SEXP bytes[kMeasureCount] = {}, lens[kMeasureCount] = {};
  for (int c = 0; c < kMeasureCount; ++c) {
    if (is_byte_descriptor(c)) gather_column(h, c, pick, bytes[c], lens[c], scope);
  }
  r.value = make_set(names_at(h.names, pick, scope), dct, bytes, lens, scope);
}

void concat(SEXP sets, CallResult& r) {
  if (TYPEOF(sets) != VECSXP) throw InvalidArgument("expecting a list of signature sets");
  const R_xlen_t k = XLENGTH(sets);
  std::vector<PackedRead> parts(static_cast<size_t>(k));
  int64_t n = 0, bytes_total[kMeasureCount] = {};
  bool named = false;
  for (R_xlen_t s = 0; s < k; ++s) {
    PackedRead& h = parts[static_cast<size_t>(s)];
    read_packed(VECTOR_ELT(sets, s), h, 0u);
    n += h.set.n;
    for (int c = 0; c < kMeasureCount; ++c) {
      if (is_byte_descriptor(c)) bytes_total[c] += XLENGTH(h.bytes[c]);
    }
    named = named || h.names != R_NilValue;
  }
  if (n > R_XLEN_T_MAX / 8) throw InvalidArgument("too many signatures for one set");
  ProtectScope scope;
  SEXP dct = scope(alloc(RAWSXP, static_cast<R_xlen_t>(8 * n)));
  SEXP bytes[kMeasureCount] = {}, lens[kMeasureCount] = {};
  for (int c = 0; c < kMeasureCount; ++c) {
    if (!is_byte_descriptor(c)) continue;
    bytes[c] = scope(alloc(RAWSXP, static_cast<R_xlen_t>(bytes_total[c])));
    lens[c] = scope(alloc(INTSXP, static_cast<R_xlen_t>(n)));
  }
  SEXP names = named ? scope(alloc(STRSXP, static_cast<R_xlen_t>(n))) : R_NilValue;
  int64_t at = 0, byte_at[kMeasureCount] = {};
  for (const PackedRead& h : parts) {
    const int64_t m = h.set.n;
    if (m > 0) std::memcpy(RAW(dct) + 8 * at, h.set.dct, static_cast<size_t>(8 * m));
    for (int c = 0; c < kMeasureCount; ++c) {
      if (!is_byte_descriptor(c)) continue;
      const int64_t b = XLENGTH(h.bytes[c]);
      if (b > 0) std::memcpy(RAW(bytes[c]) + byte_at[c], h.column(c).bytes, static_cast<size_t>(b));
      if (m > 0)
        std::memcpy(INTEGER(lens[c]) + at, h.lengths[c], static_cast<size_t>(m) * sizeof(int));
      byte_at[c] += b;
    }
    if (named) {
      r_unwind_protect([&] {
        for (int64_t i = 0; i < m; ++i) {
          SET_STRING_ELT(names, static_cast<R_xlen_t>(at + i),
                         h.names == R_NilValue ? R_BlankString : STRING_ELT(h.names, i));
        }
        return R_NilValue;
      });
    }
    at += m;
  }
  r.value = make_set(names, dct, bytes, lens, scope);
}

// The hex text of a dct value as signatures carry it: "0x" and 16 digits.
void dct_text(uint64_t v, char out[19]) {
  std::snprintf(out, 19, "0x%016llx", static_cast<unsigned long long>(v));
}

SEXP ints_from_bytes(const ByteColumn& col, R_xlen_t i) {
  const int len = col.length(i);
  SEXP v = Rf_allocVector(INTSXP, len);
  int* dst = INTEGER(v);
  const unsigned char* src = col.at(i);
  for (int k = 0; k < len; ++k) dst[k] = src[k];
  return v;
}

void decode(SEXP set, SEXP index, CallResult& r) {
  PackedRead h;
  read_packed(set, h, 0u);
  std::vector<R_xlen_t> pick;
  if (index == R_NilValue) {
    pick.resize(static_cast<size_t>(h.set.n));
    for (R_xlen_t i = 0; i < h.set.n; ++i) pick[static_cast<size_t>(i)] = i;
  } else {
    pick = positions_of(index, h.set.n);
  }
  read_for_picks(h, pick.size());
  ProtectScope scope;
  const R_xlen_t m = static_cast<R_xlen_t>(pick.size());
  SEXP out = scope(alloc(VECSXP, m));
  SEXP names = names_at(h.names, pick, scope);
  // Only R allocations and plain loops from here: one protected stretch.
  r_unwind_protect([&] {
    SEXP el_names = Rf_protect(Rf_allocVector(STRSXP, kMeasureCount));
    for (int d = 0; d < kMeasureCount; ++d) SET_STRING_ELT(el_names, d, Rf_mkChar(kMeasures[d].name));
    for (R_xlen_t k = 0; k < m; ++k) {
      const R_xlen_t i = pick[static_cast<size_t>(k)];
      SEXP sig = Rf_allocVector(VECSXP, kMeasureCount);
      SET_VECTOR_ELT(out, k, sig);
      for (int d = 0; d < kMeasureCount; ++d) {
        if (is_byte_descriptor(d)) {
          SET_VECTOR_ELT(sig, d, ints_from_bytes(h.column(d), i));
          continue;
        }
        char hex[19];
        dct_text(h.set.dct_value(i), hex);
        SET_VECTOR_ELT(sig, d, Rf_mkString(hex));
      }
      Rf_setAttrib(sig, R_NamesSymbol, el_names);
    }
    if (names != R_NilValue) Rf_setAttrib(out, R_NamesSymbol, names);
    Rf_unprotect(1);
    return R_NilValue;
  });
  r.value = out;
}

void info(SEXP set, SEXP detail, CallResult& r) {
  PackedRead h;
  read_packed(set, h, 0u);
  const bool full = TYPEOF(detail) == LGLSXP && XLENGTH(detail) == 1 && LOGICAL(detail)[0] == TRUE;
  ProtectScope scope;
  const int count = full ? 5 : 3;
  SEXP out = scope(alloc(VECSXP, count));
  const char* const kFields[5] = {"length", "packed_bytes", "names", "dct", "lengths"};
  r_unwind_protect([&] {
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(static_cast<double>(h.set.n)));
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal(static_cast<double>(h.packed_bytes())));
    SET_VECTOR_ELT(out, 2, h.names);
    if (full) {
      SEXP dct = Rf_allocVector(STRSXP, h.set.n);
      SET_VECTOR_ELT(out, 3, dct);
      for (R_xlen_t i = 0; i < h.set.n; ++i) {
        char hex[19];
        dct_text(h.set.dct_value(i), hex);
        SET_STRING_ELT(dct, i, Rf_mkChar(hex));
      }
      // The byte counts of each byte descriptor, by its name.
      int bytes = 0;
      for (int m = 0; m < kMeasureCount; ++m) bytes += is_byte_descriptor(m) ? 1 : 0;
      SEXP lengths = Rf_allocVector(VECSXP, bytes);
      SET_VECTOR_ELT(out, 4, lengths);
      SEXP lnames = Rf_protect(Rf_allocVector(STRSXP, bytes));
      for (int m = 0, k = 0; m < kMeasureCount; ++m) {
        if (!is_byte_descriptor(m)) continue;
        SET_VECTOR_ELT(lengths, k, h.lengths_part[m]);
        SET_STRING_ELT(lnames, k++, Rf_mkChar(kMeasures[m].name));
      }
      Rf_setAttrib(lengths, R_NamesSymbol, lnames);
      Rf_unprotect(1);
    }
    SEXP nm = Rf_protect(Rf_allocVector(STRSXP, count));
    for (int k = 0; k < count; ++k) SET_STRING_ELT(nm, k, Rf_mkChar(kFields[k]));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    Rf_unprotect(1);
    return R_NilValue;
  });
  r.value = out;
}

void rename(SEXP set, SEXP names, CallResult& r) {
  PackedRead h;
  read_packed(set, h, 0u);
  if (names != R_NilValue && (TYPEOF(names) != STRSXP || XLENGTH(names) != h.set.n)) {
    throw InvalidArgument("expecting NULL or one name per signature");
  }
  ProtectScope scope;
  r.value = make_set(names, h.dct, h.bytes, h.lengths_part, scope);
}

// A character vector of the measures' names in the order `order` gives
// them (all of them, or only the byte descriptors).
SEXP measure_names(const Measure* order, bool bytes_only) {
  int n = 0;
  for (int k = 0; k < kMeasureCount; ++k) n += !bytes_only || is_byte_descriptor(order[k]) ? 1 : 0;
  SEXP out = Rf_allocVector(STRSXP, n);
  for (int k = 0, at = 0; k < kMeasureCount; ++k) {
    if (!bytes_only || is_byte_descriptor(order[k]))
      SET_STRING_ELT(out, at++, Rf_mkChar(kMeasures[order[k]].name));
  }
  return out;
}

void constants(CallResult& r) {
  ProtectScope scope;
  const char* const kFields[] = {"measures", "byte_descriptors", "by_cost", "parts",
                                 "max_threads", "set_version"};
  constexpr int kCount = sizeof kFields / sizeof kFields[0];
  SEXP out = scope(alloc(VECSXP, kCount));
  r_unwind_protect([&] {
    Measure in_order[kMeasureCount];
    for (int m = 0; m < kMeasureCount; ++m) in_order[m] = static_cast<Measure>(m);
    SET_VECTOR_ELT(out, 0, measure_names(in_order, false));
    SET_VECTOR_ELT(out, 1, measure_names(in_order, true));
    SET_VECTOR_ELT(out, 2, measure_names(kByCost, false));
    SEXP parts = Rf_allocVector(STRSXP, kSetPartCount);
    SET_VECTOR_ELT(out, 3, parts);
    for (int k = 0; k < kSetPartCount; ++k) SET_STRING_ELT(parts, k, Rf_mkChar(set_part_name(k)));
    SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(kMaxThreads));
    SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(kSetVersion));
    SEXP nm = Rf_protect(Rf_allocVector(STRSXP, kCount));
    for (int k = 0; k < kCount; ++k) SET_STRING_ELT(nm, k, Rf_mkChar(kFields[k]));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    Rf_unprotect(1);
    return R_NilValue;
  });
  r.value = out;
}

// ---------------------------------------------------------------------------
// Distances.

void set_attributes(SEXP v, SEXP attrs) {
  if (attrs == R_NilValue) return;
  SEXP names = Rf_getAttrib(attrs, R_NamesSymbol);
  if (TYPEOF(attrs) != VECSXP || TYPEOF(names) != STRSXP)
    throw InvalidArgument("expecting named attributes");
  for (R_xlen_t i = 0; i < XLENGTH(attrs); ++i) {
    r_unwind_protect([&] {
      Rf_setAttrib(v, Rf_install(CHAR(STRING_ELT(names, i))), VECTOR_ELT(attrs, i));
      return R_NilValue;
    });
  }
}

// Polls between pieces of work on the calling thread. A jump R starts (an
// interrupt, a time limit) is stopped and kept in the unwind token; the
// pieces stop, and the caller resumes the jump once the workers are done.
struct PollState {
  bool jumped = false;
};

bool poll_r(void* state) {
  PollState* s = static_cast<PollState*>(state);
  try {
    check_interrupt();
  } catch (const RUnwind&) {
    s->jumped = true;
  }
  return s->jumped;
}

// What the caller asks the distances to be given: the attributes in a list
// per measure, or a shape made here from the sets, so that the caller need
// not read them again for their sizes and names.
enum class Shape { kAttributes, kMatrix, kLong };

Shape shape_of(SEXP attrs, int n_measures) {
  if (TYPEOF(attrs) == STRSXP && XLENGTH(attrs) == 1) {
    const char* s = CHAR(STRING_ELT(attrs, 0));
    if (std::strcmp(s, "matrix") == 0) return Shape::kMatrix;
    if (std::strcmp(s, "long") == 0) return Shape::kLong;
  }
  if (TYPEOF(attrs) != VECSXP || XLENGTH(attrs) != n_measures) {
    throw InvalidArgument("expecting one list of attributes per measure, \"matrix\" or \"long\"");
  }
  return Shape::kAttributes;
}

// dim = c(nx, ny) and, when either set is named, dimnames = list(x's
// names, y's names), set in that order on each matrix.
void set_matrix_shape(SEXP out, int n_measures, const PackedRead& hx, const PackedRead& hy) {
  r_unwind_protect([&] {
    const bool small = hx.set.n <= INT_MAX && hy.set.n <= INT_MAX;
    SEXP dim = Rf_protect(Rf_allocVector(small ? INTSXP : REALSXP, 2));
    if (small) {
      INTEGER(dim)[0] = static_cast<int>(hx.set.n);
      INTEGER(dim)[1] = static_cast<int>(hy.set.n);
    } else {
      REAL(dim)[0] = static_cast<double>(hx.set.n);
      REAL(dim)[1] = static_cast<double>(hy.set.n);
    }
    SEXP dimnames = R_NilValue;
    if (hx.names != R_NilValue || hy.names != R_NilValue) {
      dimnames = Rf_allocVector(VECSXP, 2);
      SET_VECTOR_ELT(dimnames, 0, hx.names);
      SET_VECTOR_ELT(dimnames, 1, hy.names);
    }
    Rf_protect(dimnames);
    for (int k = 0; k < n_measures; ++k) {
      Rf_setAttrib(VECTOR_ELT(out, k), R_DimSymbol, dim);
      if (dimnames != R_NilValue) Rf_setAttrib(VECTOR_ELT(out, k), R_DimNamesSymbol, dimnames);
    }
    Rf_unprotect(2);
    return R_NilValue;
  });
}

// list(values, nx, x_names, y_names): what the long form is built from.
SEXP long_shape(SEXP values, const PackedRead& hx, const PackedRead& hy, ProtectScope& scope) {
  SEXP out = scope(alloc(VECSXP, 4));
  r_unwind_protect([&] {
    SET_VECTOR_ELT(out, 0, values);
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal(static_cast<double>(hx.set.n)));
    SET_VECTOR_ELT(out, 2, hx.names);
    SET_VECTOR_ELT(out, 3, hy.names);
    SEXP nm = Rf_protect(Rf_allocVector(STRSXP, 4));
    const char* const kFields[4] = {"values", "nx", "x_names", "y_names"};
    for (int k = 0; k < 4; ++k) SET_STRING_ELT(nm, k, Rf_mkChar(kFields[k]));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    Rf_unprotect(1);
    return R_NilValue;
  });
  return out;
}

void distances(SEXP x, SEXP y, SEXP measures, SEXP threads, SEXP attrs, CallResult& r) {
  if (TYPEOF(measures) != INTSXP || XLENGTH(measures) < 1 || XLENGTH(measures) > kMeasureCount) {
    throw InvalidArgument("expecting one to four measures");
  }
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] < 1 ||
      INTEGER(threads)[0] > kMaxThreads) {
    throw InvalidArgument("expecting a positive number of threads");
  }
  PairJob job;
  bool used[kMeasureCount] = {false, false, false, false};
  job.n_measures = static_cast<int>(XLENGTH(measures));
  for (int k = 0; k < job.n_measures; ++k) {
    const int m = INTEGER(measures)[k];
    if (m < 0 || m >= kMeasureCount || used[m])
      throw InvalidArgument("expecting distinct measures 0 to 3");
    used[m] = true;
    job.measures[k] = m;
  }
  PackedRead hx, hy;
  read_packed(x, hx, 0u);
  job.x = &hx.set;
  if (y != R_NilValue) {
    read_packed(y, hy, 0u);
    job.y = &hy.set;
  }
  if (job.all_pairs() ? hx.set.n > 3037000499LL
                      : hx.set.n > 0 && hy.set.n > R_XLEN_T_MAX / hx.set.n) {
    throw InvalidArgument("too many pairs for one R vector");
  }
  // The pairs step through runs of targets, each run starting at a member of
  // the other set. A set's descriptors get offsets unless it is large and the
  // other set has only a few members (a few queries against a collection):
  // then its members start few runs, found through the marks.
  auto wants_offsets = [](int64_t n, int64_t other) { return n <= 65536 || other >= 8; };
  for (int m = 0; m < kMeasureCount; ++m) {
    if (!used[m] || !is_byte_descriptor(m)) continue;
    if (job.all_pairs() || wants_offsets(hx.set.n, hy.set.n)) make_offsets(hx, m);
    if (!job.all_pairs() && wants_offsets(hy.set.n, hx.set.n)) make_offsets(hy, m);
  }
  const int64_t count = job.pair_count();
  const Shape shape = shape_of(attrs, job.n_measures);
  if (shape != Shape::kAttributes && y == R_NilValue) {
    throw InvalidArgument("expecting a second set for a matrix or the long form");
  }

  ProtectScope scope;
  SEXP out = scope(alloc(VECSXP, job.n_measures));
  for (int k = 0; k < job.n_measures; ++k) {
    SEXP v = alloc(REALSXP, static_cast<R_xlen_t>(count));
    SET_VECTOR_ELT(out, k, v);
    job.out[k] = REAL(v);
  }
  // The attributes (dim and dimnames, or those of a dist object) are set
  // here, on vectors nothing else refers to, so R never copies the results.
  if (shape == Shape::kAttributes) {
    for (int k = 0; k < job.n_measures; ++k) set_attributes(VECTOR_ELT(out, k), VECTOR_ELT(attrs, k));
  } else if (shape == Shape::kMatrix) {
    set_matrix_shape(out, job.n_measures, hx, hy);
  }

  PollState poll;
  const bool done = job.run(INTEGER(threads)[0], [&poll] { return poll_r(&poll); });
  if (poll.jumped) throw RUnwind{};
  if (!done) throw InvalidArgument("a worker thread stopped before its work was done");
  r.value = shape == Shape::kLong ? long_shape(out, hx, hy, scope) : out;
}

// Hands the result to R, or raises the failure; called from the exported
// functions once nothing of the call is left but `r`.
SEXP finish(const CallResult& r, SEXP member_names = R_NilValue) {
  if (r.failure.outcome == Outcome::kOk) return r.value;
  raise_failure(r.failure, member_names);
}

}  // namespace
}  // namespace ferrolune

using ferrolune::CallResult;

// Reads a list of signatures into a set. A member that cannot be read stops
// it with a member error naming the member (see native_condition()).
extern "C" PH_EXPORT SEXP FerroluneSetPrepare(SEXP signatures) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_catching(r.failure, [&] { ferrolune::prepare(signatures, r); });
  return ferrolune::finish(
      r, TYPEOF(signatures) == VECSXP ? Rf_getAttrib(signatures, R_NamesSymbol) : R_NilValue);
}

// The set of the members of `set` at the (1-based, double) positions.
extern "C" PH_EXPORT SEXP FerroluneSetSubset(SEXP set, SEXP positions) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_catching(r.failure, [&] { ferrolune::subset(set, positions, r); });
  return ferrolune::finish(r);
}

// One set of the members of the sets in the list `sets`, in order; named
// when any of them is (the members of unnamed ones get "").
extern "C" PH_EXPORT SEXP FerroluneSetConcat(SEXP sets) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_catching(r.failure, [&] { ferrolune::concat(sets, r); });
  return ferrolune::finish(r);
}

// The members at the (1-based, double) positions, or all of them for NULL,
// as a list of signatures list(dct, mw, rd, hstrada), named as the set.
extern "C" PH_EXPORT SEXP FerroluneSetDecode(SEXP set, SEXP positions) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_catching(r.failure, [&] { ferrolune::decode(set, positions, r); });
  return ferrolune::finish(r);
}

// list(length, packed_bytes, names) of a set; with `detail` TRUE also the
// dct texts and the byte counts of each byte descriptor (dct, lengths =
// list(mw, rd, hstrada)).
extern "C" PH_EXPORT SEXP FerroluneSetInfo(SEXP set, SEXP detail) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_catching(r.failure, [&] { ferrolune::info(set, detail, r); });
  return ferrolune::finish(r);
}

// The set with the names `names` (NULL or one string per signature).
extern "C" PH_EXPORT SEXP FerroluneSetRename(SEXP set, SEXP names) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_catching(r.failure, [&] { ferrolune::rename(set, names, r); });
  return ferrolune::finish(r);
}

// What the R side mirrors: list(measures, byte_descriptors, by_cost, parts,
// max_threads, set_version): the measures' names in the order of their
// indexes, those of the byte descriptors, the measures cheapest first, the
// parts of a set, the most threads a call takes and the layout version of
// new sets.
extern "C" PH_EXPORT SEXP FerroluneConstants() {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_catching(r.failure, [&] { ferrolune::constants(r); });
  return ferrolune::finish(r);
}

// One double vector per selected measure (0 dct, 1 mw, 2 rd, 3 hstrada): the
// pairs of x against y, or the pairs within x when y is NULL (see PairJob),
// each given the attributes in the matching element of `attrs`. With `attrs`
// "matrix" (y not NULL), each is a length(x) by length(y) matrix, with the
// sets' names as dimnames when either has names; with "long", the vectors
// come as list(values, nx, x_names, y_names), the sets' length and names
// beside them.
extern "C" PH_EXPORT SEXP FerroluneSetDistances(SEXP x, SEXP y, SEXP measures, SEXP threads,
                                                SEXP attrs) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_catching(r.failure,
                          [&] { ferrolune::distances(x, y, measures, threads, attrs, r); });
  return ferrolune::finish(r);
}
