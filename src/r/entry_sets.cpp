// The R entry points for signature sets: preparing a set from a list of
// signatures, its subsets, combinations and conversion back to signatures,
// what R shows of it, and the distances between sets. The R form of a set
// is described in packed_reader.h; R asks these routines for everything
// that depends on it. Each exported routine is a one-line entry() (see
// entry.h) around the work below.
#include <climits>
#include <cstring>
#include <vector>

#include "core/byte_text.h"
#include "core/descriptors.h"
#include "core/fork_join.h"
#include "core/hexhash.h"
#include "core/measures.h"
#include "core/pairs.h"
#include "ph_export.h"
#include "r/conditions.h"
#include "r/entry.h"
#include "r/guard.h"
#include "r/name_index.h"
#include "r/packed_reader.h"
#include "r/packed_writer.h"
#include "r/read_signature.h"

namespace ferrolune {
namespace {

// The names of the members at `pick`, or NULL for an unnamed set.
SEXP names_at(SEXP names, const std::vector<R_xlen_t>& pick, ProtectScope& scope) {
  if (names == R_NilValue) return R_NilValue;
  return strings_at(
      names, static_cast<R_xlen_t>(pick.size()),
      [&](R_xlen_t k) { return pick[static_cast<size_t>(k)]; }, scope);
}

// ---------------------------------------------------------------------------
// Preparing a set.

// Appends signature `sig` to `b`, read as the single-pair routine reads an
// argument: the list, then its elements in the order of kByReading.
void add_signature(SEXP sig, SetBuilder& b) {
  ProtectScope scope;
  const SignatureList list = as_list(sig, scope);
  SEXP desc[kMeasureCount] = {};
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
}

SEXP prepare(SEXP sigs, R_xlen_t& member) {
  if (TYPEOF(sigs) != VECSXP) throw InvalidArgument("expecting a list of signatures");
  const R_xlen_t n = XLENGTH(sigs);
  SetBuilder b;
  b.dct.reserve(static_cast<size_t>(n) * 8);
  for (R_xlen_t i = 0; i < n; ++i) {
    member = i;
    add_signature(VECTOR_ELT(sigs, i), b);
    if (i == 0) b.reserve_like_so_far(n);
    poll_every(i);
  }
  member = -1;
  ProtectScope scope;
  return make_set_parts(b, Rf_getAttrib(sigs, R_NamesSymbol), scope);
}

// ---------------------------------------------------------------------------
// Subsets, combinations, conversion back to signatures, what R shows.

// The bytes of byte descriptor `c` of the members at `pick`.
void gather_column(const PackedRead& h, int c, const std::vector<R_xlen_t>& pick, SEXP& bytes,
                   SEXP& lens, ProtectScope& scope) {
  const ByteColumn& col = h.column(c);
  int64_t total = 0;
  for (R_xlen_t p : pick) total += col.length(p);
  bytes = alloc(RAWSXP, static_cast<R_xlen_t>(total), scope);
  lens = alloc(INTSXP, static_cast<R_xlen_t>(pick.size()), scope);
  unsigned char* dst = RAW(bytes);
  int* len = INTEGER(lens);
  for (size_t k = 0; k < pick.size(); ++k) {
    const int l = col.length(pick[k]);
    if (l > 0) std::memcpy(dst, col.at(pick[k]), static_cast<size_t>(l));
    dst += l;
    len[k] = l;
  }
}

// Makes the byte descriptors readable at the members `pick`: a few are
// checked and read through the runs of 64 around them, many through the
// whole set's offsets.
void read_for_picks(PackedRead& h, const std::vector<R_xlen_t>& pick) {
  const int64_t count = static_cast<int64_t>(pick.size());
  for (int c = 0; c < kMeasureCount; ++c) {
    if (!is_byte_descriptor(c)) continue;
    if (count > h.set.n / 4) {
      make_offsets(h, c);
    } else {
      read_members(h, c, count, [&](int64_t k) { return pick[static_cast<size_t>(k)]; });
    }
  }
}

SEXP subset(SEXP set, SEXP index) {
  PackedRead h;
  read_packed(set, h, 0u);
  const std::vector<R_xlen_t> pick = positions_arg(index, h.set.n);
  read_for_picks(h, pick);
  const R_xlen_t m = static_cast<R_xlen_t>(pick.size());
  ProtectScope scope;
  SEXP dct = alloc(RAWSXP, m * 8, scope);
  for (R_xlen_t k = 0; k < m; ++k)
    std::memcpy(RAW(dct) + 8 * k, h.set.dct + 8 * pick[static_cast<size_t>(k)], 8);
  SEXP bytes[kMeasureCount] = {}, lens[kMeasureCount] = {};
  for (int c = 0; c < kMeasureCount; ++c) {
    if (is_byte_descriptor(c)) gather_column(h, c, pick, bytes[c], lens[c], scope);
  }
  return make_set(names_at(h.names, pick, scope), dct, bytes, lens, scope);
}

// Copies set `h` into the combined parts at member `at` (and byte_at[c] in
// each byte descriptor's bytes).
void copy_into(const PackedRead& h, SEXP dct, SEXP const* bytes, SEXP const* lens, SEXP names,
               int64_t at, int64_t* byte_at) {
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
  if (names == R_NilValue) return;
  r_unwind_protect([&] {
    for (int64_t i = 0; i < m; ++i) {
      SET_STRING_ELT(names, static_cast<R_xlen_t>(at + i),
                     h.names == R_NilValue ? R_BlankString : STRING_ELT(h.names, i));
    }
    return R_NilValue;
  });
}

SEXP concat(SEXP sets) {
  if (TYPEOF(sets) != VECSXP) throw InvalidArgument("expecting a list of signature sets");
  const R_xlen_t k = XLENGTH(sets);
  std::vector<PackedRead> parts(static_cast<size_t>(k));
  int64_t n = 0, bytes_total[kMeasureCount] = {};
  bool named = false;
  for (R_xlen_t s = 0; s < k; ++s) {
    PackedRead& h = parts[static_cast<size_t>(s)];
    read_packed(VECTOR_ELT(sets, s), h);
    n += h.set.n;
    for (int c = 0; c < kMeasureCount; ++c) {
      if (is_byte_descriptor(c)) bytes_total[c] += XLENGTH(h.bytes[c]);
    }
    named = named || h.names != R_NilValue;
  }
  if (n > R_XLEN_T_MAX / 8) throw InvalidArgument("too many signatures for one set");
  ProtectScope scope;
  SEXP dct = alloc(RAWSXP, static_cast<R_xlen_t>(8 * n), scope);
  SEXP bytes[kMeasureCount] = {}, lens[kMeasureCount] = {};
  for (int c = 0; c < kMeasureCount; ++c) {
    if (!is_byte_descriptor(c)) continue;
    bytes[c] = alloc(RAWSXP, static_cast<R_xlen_t>(bytes_total[c]), scope);
    lens[c] = alloc(INTSXP, static_cast<R_xlen_t>(n), scope);
  }
  SEXP names = named ? alloc(STRSXP, static_cast<R_xlen_t>(n), scope) : R_NilValue;
  int64_t at = 0, byte_at[kMeasureCount] = {};
  for (const PackedRead& h : parts) {
    copy_into(h, dct, bytes, lens, names, at, byte_at);
    at += h.set.n;
  }
  return make_set(names, dct, bytes, lens, scope);
}

// The hex text of a dct value as signatures carry it, with a NUL after.
void dct_text(uint64_t v, char out[kHashTextSize + 1]) {
  format_hash_text(v, out);
  out[kHashTextSize] = '\0';
}

// Member i as a signature list(dct, mw, rd, hstrada) named by `el_names`.
// Allocates without protection: call under r_unwind_protect.
SEXP signature_of(const PackedRead& h, R_xlen_t i, SEXP el_names) {
  SEXP sig = Rf_protect(Rf_allocVector(VECSXP, kMeasureCount));
  for (int d = 0; d < kMeasureCount; ++d) {
    if (!is_byte_descriptor(d)) {
      char hex[kHashTextSize + 1];
      dct_text(h.set.dct_value(i), hex);
      SET_VECTOR_ELT(sig, d, Rf_mkString(hex));
      continue;
    }
    const ByteColumn& col = h.column(d);
    const int len = col.length(i);
    SEXP v = Rf_allocVector(INTSXP, len);
    SET_VECTOR_ELT(sig, d, v);
    const unsigned char* src = col.at(i);
    for (int k = 0; k < len; ++k) INTEGER(v)[k] = src[k];
  }
  Rf_setAttrib(sig, R_NamesSymbol, el_names);
  Rf_unprotect(1);
  return sig;
}

SEXP decode(SEXP set, SEXP index) {
  PackedRead h;
  read_packed(set, h, 0u);
  std::vector<R_xlen_t> pick;
  if (index == R_NilValue) {
    pick.resize(static_cast<size_t>(h.set.n));
    for (R_xlen_t i = 0; i < h.set.n; ++i) pick[static_cast<size_t>(i)] = i;
  } else {
    pick = positions_arg(index, h.set.n);
  }
  read_for_picks(h, pick);
  ProtectScope scope;
  const R_xlen_t m = static_cast<R_xlen_t>(pick.size());
  SEXP out = alloc(VECSXP, m, scope);
  SEXP names = names_at(h.names, pick, scope);
  const char* element[kMeasureCount];
  for (int d = 0; d < kMeasureCount; ++d) element[d] = kMeasures[d].name;
  SEXP el_names = strings(element, kMeasureCount, scope);
  // Only R allocations and plain loops from here: one protected stretch.
  r_unwind_protect([&] {
    for (R_xlen_t k = 0; k < m; ++k) {
      SET_VECTOR_ELT(out, k, signature_of(h, pick[static_cast<size_t>(k)], el_names));
    }
    return R_NilValue;
  });
  if (names != R_NilValue) set_attr(out, R_NamesSymbol, names);
  return out;
}

// The byte counts of each byte descriptor, by its name.
SEXP lengths_of(const PackedRead& h, ProtectScope& scope) {
  const char* names[kMeasureCount];
  int k = 0;
  for (int m = 0; m < kMeasureCount; ++m) {
    if (is_byte_descriptor(m)) names[k++] = kMeasures[m].name;
  }
  SEXP out = named_list(names, k, scope);
  for (int m = 0, at = 0; m < kMeasureCount; ++m) {
    if (is_byte_descriptor(m)) SET_VECTOR_ELT(out, at++, h.lengths_part[m]);
  }
  return out;
}

// What R shows of a set: without `detail`, from its layout alone (length(),
// names() and print() read no member).
SEXP info(SEXP set, SEXP detail) {
  PackedRead h;
  const bool full = true_arg(detail);
  read_packed(set, h, full ? kAllMeasures : 0u);
  ProtectScope scope;
  SEXP out = full ? named_list({"length", "packed_bytes", "names", "dct", "lengths"}, scope)
                  : named_list({"length", "packed_bytes", "names"}, scope);
  SET_VECTOR_ELT(out, 0, scalar_real(static_cast<double>(h.set.n), scope));
  SET_VECTOR_ELT(out, 1, scalar_real(static_cast<double>(h.packed_bytes()), scope));
  SET_VECTOR_ELT(out, 2, h.names);
  if (!full) return out;
  SEXP dct = alloc(STRSXP, h.set.n, scope);
  SET_VECTOR_ELT(out, 3, dct);
  r_unwind_protect([&] {
    for (R_xlen_t i = 0; i < h.set.n; ++i) {
      char hex[kHashTextSize + 1];
      dct_text(h.set.dct_value(i), hex);
      SET_STRING_ELT(dct, i, Rf_mkChar(hex));
    }
    return R_NilValue;
  });
  SET_VECTOR_ELT(out, 4, lengths_of(h, scope));
  return out;
}

// The positions (1-based doubles, NA for none) of the first members named
// as each string of `names` (NA matches nothing).
SEXP match_names(SEXP set, SEXP names) {
  if (TYPEOF(names) != STRSXP) throw InvalidArgument("expecting names as a character vector");
  PackedRead h;
  read_packed(set, h, 0u);
  ProtectScope scope;
  const R_xlen_t m = XLENGTH(names);
  SEXP out = alloc(REALSXP, m, scope);
  SEXP own = h.names == R_NilValue ? R_NilValue : plain_strings(h.names, scope);
  SEXP index = own == h.names ? h.name_index : R_NilValue;
  for (R_xlen_t k = 0; k < m; ++k) {
    SEXP name = STRING_ELT(names, k);
    const int64_t p = own == R_NilValue || name == NA_STRING ? -1 : find_name(own, index, name);
    REAL(out)[k] = p < 0 ? NA_REAL : static_cast<double>(p + 1);
  }
  return out;
}

SEXP rename(SEXP set, SEXP names) {
  PackedRead h;
  read_packed(set, h);
  if (names != R_NilValue && (TYPEOF(names) != STRSXP || XLENGTH(names) != h.set.n)) {
    throw InvalidArgument("expecting NULL or one name per signature");
  }
  ProtectScope scope;
  return make_set(names, h.dct, h.bytes, h.lengths_part, scope);
}

// The measures' names in the order `order` gives them (all of them, or only
// the byte descriptors).
SEXP measure_names(const Measure* order, bool bytes_only, ProtectScope& scope) {
  const char* names[kMeasureCount];
  int n = 0;
  for (int k = 0; k < kMeasureCount; ++k) {
    if (!bytes_only || is_byte_descriptor(order[k])) names[n++] = kMeasures[order[k]].name;
  }
  return strings(names, n, scope);
}

SEXP constants() {
  ProtectScope scope;
  SEXP out = named_list(
      {"measures", "byte_descriptors", "by_cost", "parts", "max_threads", "set_version"}, scope);
  Measure in_order[kMeasureCount];
  for (int m = 0; m < kMeasureCount; ++m) in_order[m] = static_cast<Measure>(m);
  const char* parts[kSetPartCount];
  for (int k = 0; k < kSetPartCount; ++k) parts[k] = set_part_name(k);
  SET_VECTOR_ELT(out, 0, measure_names(in_order, false, scope));
  SET_VECTOR_ELT(out, 1, measure_names(in_order, true, scope));
  SET_VECTOR_ELT(out, 2, measure_names(kByCost, false, scope));
  SET_VECTOR_ELT(out, 3, strings(parts, kSetPartCount, scope));
  SET_VECTOR_ELT(out, 4, scalar_int(kMaxThreads, scope));
  SET_VECTOR_ELT(out, 5, scalar_int(kSetVersion, scope));
  return out;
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
  ProtectScope scope;
  const bool small = hx.set.n <= INT_MAX && hy.set.n <= INT_MAX;
  SEXP dim = alloc(small ? INTSXP : REALSXP, 2, scope);
  if (small) {
    INTEGER(dim)[0] = static_cast<int>(hx.set.n);
    INTEGER(dim)[1] = static_cast<int>(hy.set.n);
  } else {
    REAL(dim)[0] = static_cast<double>(hx.set.n);
    REAL(dim)[1] = static_cast<double>(hy.set.n);
  }
  SEXP dimnames = R_NilValue;
  if (hx.names != R_NilValue || hy.names != R_NilValue) {
    dimnames = alloc(VECSXP, 2, scope);
    SET_VECTOR_ELT(dimnames, 0, hx.names);
    SET_VECTOR_ELT(dimnames, 1, hy.names);
  }
  for (int k = 0; k < n_measures; ++k) {
    set_attr(VECTOR_ELT(out, k), R_DimSymbol, dim);
    if (dimnames != R_NilValue) set_attr(VECTOR_ELT(out, k), R_DimNamesSymbol, dimnames);
  }
}

// list(values, nx, x_names, y_names): what the long form is built from.
SEXP long_shape(SEXP values, const PackedRead& hx, const PackedRead& hy, ProtectScope& scope) {
  SEXP out = named_list({"values", "nx", "x_names", "y_names"}, scope);
  SET_VECTOR_ELT(out, 0, values);
  SET_VECTOR_ELT(out, 1, scalar_real(static_cast<double>(hx.set.n), scope));
  SET_VECTOR_ELT(out, 2, hx.names);
  SET_VECTOR_ELT(out, 3, hy.names);
  return out;
}

// Reads x and y (y may be NULL) for the pairs of `job`, and points it at
// them. The pairs step through runs of targets, each run starting at a
// member of the other set. A set's descriptors get offsets unless it is
// large and the other set has only a few members (a few queries against a
// collection): then its members start few runs, found through the marks.
void read_pair_sets(SEXP x, SEXP y, const bool used[kMeasureCount], PackedRead& hx, PackedRead& hy,
                    PairJob& job) {
  unsigned read = 0;
  for (int m = 0; m < kMeasureCount; ++m) read |= used[m] ? measure_bit(m) : 0u;
  read_packed(x, hx, read);
  job.x = &hx.set;
  if (y != R_NilValue) {
    read_packed(y, hy, read);
    job.y = &hy.set;
  }
  if (job.all_pairs() ? hx.set.n > 3037000499LL
                      : hx.set.n > 0 && hy.set.n > R_XLEN_T_MAX / hx.set.n) {
    throw InvalidArgument("too many pairs for one R vector");
  }
  auto wants_offsets = [](int64_t n, int64_t other) { return n <= 65536 || other >= 8; };
  for (int m = 0; m < kMeasureCount; ++m) {
    if (!used[m] || !is_byte_descriptor(m)) continue;
    if (job.all_pairs() || wants_offsets(hx.set.n, hy.set.n)) make_offsets(hx, m);
    if (!job.all_pairs() && wants_offsets(hy.set.n, hx.set.n)) make_offsets(hy, m);
  }
}

SEXP distances(SEXP x, SEXP y, SEXP measures, SEXP threads_r, SEXP attrs) {
  const std::vector<int> ms = measures_arg(measures, 1);
  const int threads = threads_arg(threads_r);
  PairJob job;
  bool used[kMeasureCount] = {};
  job.n_measures = static_cast<int>(ms.size());
  for (int k = 0; k < job.n_measures; ++k)
    used[job.measures[k] = ms[static_cast<size_t>(k)]] = true;
  PackedRead hx, hy;
  read_pair_sets(x, y, used, hx, hy, job);
  const int64_t count = job.pair_count();
  const Shape shape = shape_of(attrs, job.n_measures);
  if (shape != Shape::kAttributes && y == R_NilValue) {
    throw InvalidArgument("expecting a second set for a matrix or the long form");
  }

  ProtectScope scope;
  SEXP out = alloc(VECSXP, job.n_measures, scope);
  for (int k = 0; k < job.n_measures; ++k) {
    SEXP v = alloc(REALSXP, static_cast<R_xlen_t>(count), scope);
    SET_VECTOR_ELT(out, k, v);
    job.out[k] = REAL(v);
  }
  // The attributes (dim and dimnames, or those of a dist object) are set
  // here, on vectors nothing else refers to, so R never copies the results.
  if (shape == Shape::kAttributes) {
    for (int k = 0; k < job.n_measures; ++k)
      set_attributes(VECTOR_ELT(out, k), VECTOR_ELT(attrs, k));
  } else if (shape == Shape::kMatrix) {
    set_matrix_shape(out, job.n_measures, hx, hy);
  }

  WorkerPoll poll;
  const bool done = job.run(threads, [&poll] { return poll(); });
  poll.rethrow();
  if (!done) throw InvalidArgument("a worker thread stopped before its work was done");
  return shape == Shape::kLong ? long_shape(out, hx, hy, scope) : out;
}

}  // namespace
}  // namespace ferrolune

using ferrolune::entry;

// Reads a list of signatures into a set. A member that cannot be read stops
// it with a member error naming the member (see native_condition()).
extern "C" PH_EXPORT SEXP FerroluneSetPrepare(SEXP signatures) {
  SEXP member_names =
      TYPEOF(signatures) == VECSXP ? Rf_getAttrib(signatures, R_NamesSymbol) : R_NilValue;
  return ferrolune::entry_reading(
      member_names, [&](R_xlen_t& member) { return ferrolune::prepare(signatures, member); });
}

// The set of the members of `set` at the (1-based, double) positions.
extern "C" PH_EXPORT SEXP FerroluneSetSubset(SEXP set, SEXP positions) {
  return entry([&] { return ferrolune::subset(set, positions); });
}

// One set of the members of the sets in the list `sets`, in order; named
// when any of them is (the members of unnamed ones get "").
extern "C" PH_EXPORT SEXP FerroluneSetConcat(SEXP sets) {
  return entry([&] { return ferrolune::concat(sets); });
}

// The members at the (1-based, double) positions, or all of them for NULL,
// as a list of signatures list(dct, mw, rd, hstrada), named as the set.
extern "C" PH_EXPORT SEXP FerroluneSetDecode(SEXP set, SEXP positions) {
  return entry([&] { return ferrolune::decode(set, positions); });
}

// list(length, packed_bytes, names) of a set; with `detail` TRUE also the
// dct texts and the byte counts of each byte descriptor (dct, lengths =
// list(mw, rd, hstrada)).
extern "C" PH_EXPORT SEXP FerroluneSetInfo(SEXP set, SEXP detail) {
  return entry([&] { return ferrolune::info(set, detail); });
}

// The positions (1-based doubles) of the first members named as each of
// the strings `names`, NA where none is (as match(names, names(set))).
extern "C" PH_EXPORT SEXP FerroluneSetMatch(SEXP set, SEXP names) {
  return entry([&] { return ferrolune::match_names(set, names); });
}

// The set with the names `names` (NULL or one string per signature).
extern "C" PH_EXPORT SEXP FerroluneSetRename(SEXP set, SEXP names) {
  return entry([&] { return ferrolune::rename(set, names); });
}

// What the R side mirrors: list(measures, byte_descriptors, by_cost, parts,
// max_threads, set_version): the measures' names in the order of their
// indexes, those of the byte descriptors, the measures cheapest first, the
// parts of a set, the most threads a call takes and the layout version of
// new sets.
extern "C" PH_EXPORT SEXP FerroluneConstants() {
  return entry([] { return ferrolune::constants(); });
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
  return entry([&] { return ferrolune::distances(x, y, measures, threads, attrs); });
}
