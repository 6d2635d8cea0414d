// The R entry points for signature sets: preparing a set from a list of
// signatures, taking a subset of one, and the distances between sets.
//
// A prepared set is a plain R list (so saveRDS() keeps it whole):
//   dct          raw, 8 bytes per signature, least significant byte first
//   mw, rd, hstrada            raw, every signature's bytes back to back
//   mw_len, rd_len, hstrada_len  integer, the byte count of each signature
// The R side adds the members' names and the class.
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

#include "core/measures.h"
#include "ph_export.h"
#include "core/hexhash.h"
#include "r/conditions.h"
#include "r/guard.h"
#include "core/pairs.h"
#include "core/thread_pool.h"
#include "r/read_signature.h"

namespace ferrolune {
namespace {

struct CallResult {
  Failure failure;
  SEXP value = R_NilValue;
  R_xlen_t member = -1;  // the member being read when a read failed
};

void check_interrupt(void*) { R_CheckUserInterrupt(); }

// True when the user asked to interrupt; R's own jump ends inside
// R_ToplevelExec, so no C++ frame is skipped.
bool interrupt_pending() { return R_ToplevelExec(&check_interrupt, nullptr) == FALSE; }

SEXP alloc(SEXPTYPE type, R_xlen_t n) {
  return r_unwind_protect([&] { return Rf_allocVector(type, n); });
}

// The data of a vector; an ALTREP vector may have to materialise it, which
// can raise an R error.
template <typename T>
T* data_of(SEXP x) {
  void* p = nullptr;
  if (ALTREP(x)) {
    r_unwind_protect([&] {
      p = DATAPTR(x);
      return R_NilValue;
    });
  } else {
    p = DATAPTR(x);
  }
  return static_cast<T*>(p);
}

const char* const kPackedNames[] = {"dct",    "mw",      "mw_len",     "rd",
                                    "rd_len", "hstrada", "hstrada_len"};
constexpr int kPackedCount = 7;

SEXP packed_list(SEXP dct, SEXP mw, SEXP mw_len, SEXP rd, SEXP rd_len, SEXP hs, SEXP hs_len,
                 ProtectScope& scope) {
  SEXP out = scope(alloc(VECSXP, kPackedCount));
  SEXP names = scope(alloc(STRSXP, kPackedCount));
  SEXP parts[kPackedCount] = {dct, mw, mw_len, rd, rd_len, hs, hs_len};
  for (int k = 0; k < kPackedCount; ++k) {
    SET_VECTOR_ELT(out, k, parts[k]);
    SEXP s = r_unwind_protect([&] { return Rf_mkChar(kPackedNames[k]); });
    SET_STRING_ELT(names, k, s);
  }
  r_unwind_protect([&] {
    Rf_setAttrib(out, R_NamesSymbol, names);
    return R_NilValue;
  });
  return out;
}

// ---------------------------------------------------------------------------
// Reading a prepared set back into a PackedSet, checking every part it uses.

SEXP set_part(SEXP set, const char* name) {
  SEXP names = Rf_getAttrib(set, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP || ALTREP(names))
    throw InvalidArgument{"not a prepared signature set"};
  const R_xlen_t n = XLENGTH(set) < XLENGTH(names) ? XLENGTH(set) : XLENGTH(names);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(set, i);
  }
  throw InvalidArgument{"not a prepared signature set"};
}

struct PackedHolder {
  PackedSet set;
  std::vector<int64_t> offsets[3];
};

void read_column(SEXP set, const char* bytes_name, const char* len_name, R_xlen_t n,
                 std::vector<int64_t>& offsets, ByteColumn& col) {
  static unsigned char none = 0;
  SEXP bytes = set_part(set, bytes_name);
  SEXP lens = set_part(set, len_name);
  if (TYPEOF(bytes) != RAWSXP || TYPEOF(lens) != INTSXP || XLENGTH(lens) != n) {
    throw InvalidArgument{"the signature set is damaged: a descriptor's parts do not match"};
  }
  const int* len = data_of<const int>(lens);
  offsets.resize(static_cast<size_t>(n) + 1);
  int64_t total = 0;
  offsets[0] = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (len[i] < 0) throw InvalidArgument{"the signature set is damaged: a negative length"};
    total += len[i];
    offsets[static_cast<size_t>(i) + 1] = total;
  }
  if (total != static_cast<int64_t>(XLENGTH(bytes))) {
    throw InvalidArgument{"the signature set is damaged: lengths and bytes do not match"};
  }
  col.bytes = total > 0 ? data_of<const unsigned char>(bytes) : &none;
  col.offsets = offsets.data();
}

// Reads the parts of `set` that the selected measures use.
void read_packed(SEXP set, const bool used[kMeasureCount], PackedHolder& h) {
  if (TYPEOF(set) != VECSXP) throw InvalidArgument{"not a prepared signature set"};
  SEXP dct = set_part(set, "dct");
  if (TYPEOF(dct) != RAWSXP || XLENGTH(dct) % 8 != 0) {
    throw InvalidArgument{
        "the signature set is damaged: the dct part is not 8 bytes per signature"};
  }
  const R_xlen_t n = XLENGTH(dct) / 8;
  h.set.n = n;
  static unsigned char none = 0;
  h.set.dct = n > 0 ? data_of<const unsigned char>(dct) : &none;
  if (used[kMw]) read_column(set, "mw", "mw_len", n, h.offsets[0], h.set.mw);
  if (used[kRd]) read_column(set, "rd", "rd_len", n, h.offsets[1], h.set.rd);
  if (used[kHstrada]) read_column(set, "hstrada", "hstrada_len", n, h.offsets[2], h.set.hstrada);
}

// ---------------------------------------------------------------------------
// Preparing a set.

struct Column {
  std::vector<unsigned char> bytes;
  std::vector<int> lengths;

  void append(SEXP ints) {
    const R_xlen_t n = XLENGTH(ints);  // at most INT_MAX, checked on reading
    const size_t at = bytes.size();
    bytes.resize(at + static_cast<size_t>(n));
    copy_bytes(ints, bytes.data() + at);
    lengths.push_back(static_cast<int>(n));
  }
  // Room for `members` signatures like the first one, within reason.
  void reserve_like_first(R_xlen_t members) {
    const double want = static_cast<double>(bytes.size()) * static_cast<double>(members);
    bytes.reserve(static_cast<size_t>(want < 268435456.0 ? want : 268435456.0));
    lengths.reserve(static_cast<size_t>(members));
  }
  SEXP to_r(SEXP& lens, ProtectScope& scope) const {
    SEXP raw = scope(alloc(RAWSXP, static_cast<R_xlen_t>(bytes.size())));
    if (!bytes.empty()) std::memcpy(RAW(raw), bytes.data(), bytes.size());
    lens = scope(alloc(INTSXP, static_cast<R_xlen_t>(lengths.size())));
    if (!lengths.empty()) std::memcpy(INTEGER(lens), lengths.data(), lengths.size() * sizeof(int));
    return raw;
  }
};

void prepare(SEXP sigs, CallResult& r) {
  if (TYPEOF(sigs) != VECSXP) throw InvalidArgument{"expecting a list of signatures"};
  const R_xlen_t n = XLENGTH(sigs);
  std::vector<unsigned char> dct;
  dct.reserve(static_cast<size_t>(n) * 8);
  Column mw, rd, hs;
  for (R_xlen_t i = 0; i < n; ++i) {
    r.member = i;
    // One signature is read as the single-pair routine reads an argument:
    // the list, then "mw", "hstrada", "rd", then "dct".
    ProtectScope scope;
    SEXP list = as_list(VECTOR_ELT(sigs, i), scope);
    SEXP mw_i = integer_descriptor(list, "mw", scope);
    SEXP hs_i = integer_descriptor(list, "hstrada", scope);
    SEXP rd_i = integer_descriptor(list, "rd", scope);
    uint64_t v = parse_hex(text_descriptor(list, scope));
    dct.resize(dct.size() + 8);
    unsigned char* d = dct.data() + dct.size() - 8;
    for (int k = 0; k < 8; ++k, v >>= 8) d[k] = static_cast<unsigned char>(v & 0xFF);
    mw.append(mw_i);
    rd.append(rd_i);
    hs.append(hs_i);
    if (i == 0) {
      mw.reserve_like_first(n);
      rd.reserve_like_first(n);
      hs.reserve_like_first(n);
    }
    if ((i & 0xFFFF) == 0xFFFF && interrupt_pending()) throw Interrupted{};
  }
  r.member = -1;

  ProtectScope scope;
  SEXP dct_r = scope(alloc(RAWSXP, static_cast<R_xlen_t>(dct.size())));
  if (!dct.empty()) std::memcpy(RAW(dct_r), dct.data(), dct.size());
  SEXP mw_len, rd_len, hs_len;
  SEXP mw_r = mw.to_r(mw_len, scope);
  SEXP rd_r = rd.to_r(rd_len, scope);
  SEXP hs_r = hs.to_r(hs_len, scope);
  r.value = packed_list(dct_r, mw_r, mw_len, rd_r, rd_len, hs_r, hs_len, scope);
}

// ---------------------------------------------------------------------------
// Subsets.

SEXP gather_column(const ByteColumn& col, const std::vector<R_xlen_t>& pick, SEXP& lens,
                   ProtectScope& scope) {
  int64_t total = 0;
  for (size_t k = 0; k < pick.size(); ++k) total += col.length(pick[k]);
  SEXP raw = scope(alloc(RAWSXP, static_cast<R_xlen_t>(total)));
  lens = scope(alloc(INTSXP, static_cast<R_xlen_t>(pick.size())));
  unsigned char* dst = RAW(raw);
  int* len = INTEGER(lens);
  for (size_t k = 0; k < pick.size(); ++k) {
    const int l = col.length(pick[k]);
    if (l > 0) std::memcpy(dst, col.at(pick[k]), static_cast<size_t>(l));
    dst += l;
    len[k] = l;
  }
  return raw;
}

void subset(SEXP set, SEXP index, CallResult& r) {
  const bool all[kMeasureCount] = {true, true, true, true};
  PackedHolder h;
  read_packed(set, all, h);
  if (TYPEOF(index) != REALSXP) throw InvalidArgument{"expecting positions as a double vector"};
  const R_xlen_t m = XLENGTH(index);
  const double* idx = data_of<const double>(index);
  std::vector<R_xlen_t> pick;
  pick.resize(static_cast<size_t>(m));
  for (R_xlen_t k = 0; k < m; ++k) {
    const double p = idx[k];
    if (!(p >= 1 && p <= static_cast<double>(h.set.n)) ||
        p != static_cast<double>(static_cast<int64_t>(p))) {
      throw InvalidArgument{"positions out of range"};
    }
    pick[static_cast<size_t>(k)] = static_cast<R_xlen_t>(p) - 1;
  }
  ProtectScope scope;
  SEXP dct = scope(alloc(RAWSXP, m * 8));
  for (R_xlen_t k = 0; k < m; ++k)
    std::memcpy(RAW(dct) + 8 * k, h.set.dct + 8 * pick[static_cast<size_t>(k)], 8);
  SEXP mw_len, rd_len, hs_len;
  SEXP mw = gather_column(h.set.mw, pick, mw_len, scope);
  SEXP rd = gather_column(h.set.rd, pick, rd_len, scope);
  SEXP hs = gather_column(h.set.hstrada, pick, hs_len, scope);
  r.value = packed_list(dct, mw, mw_len, rd, rd_len, hs, hs_len, scope);
}

// ---------------------------------------------------------------------------
// Distances.

void set_attributes(SEXP v, SEXP attrs) {
  if (attrs == R_NilValue) return;
  SEXP names = Rf_getAttrib(attrs, R_NamesSymbol);
  if (TYPEOF(attrs) != VECSXP || TYPEOF(names) != STRSXP)
    throw InvalidArgument{"expecting named attributes"};
  for (R_xlen_t i = 0; i < XLENGTH(attrs); ++i) {
    r_unwind_protect([&] {
      Rf_setAttrib(v, Rf_install(CHAR(STRING_ELT(names, i))), VECTOR_ELT(attrs, i));
      return R_NilValue;
    });
  }
}

void distances(SEXP x, SEXP y, SEXP measures, SEXP threads, SEXP attrs, CallResult& r) {
  if (TYPEOF(measures) != INTSXP || XLENGTH(measures) < 1 || XLENGTH(measures) > kMeasureCount) {
    throw InvalidArgument{"expecting one to four measures"};
  }
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] < 1) {
    throw InvalidArgument{"expecting a positive number of threads"};
  }
  PairJob job;
  bool used[kMeasureCount] = {false, false, false, false};
  job.n_measures = static_cast<int>(XLENGTH(measures));
  for (int k = 0; k < job.n_measures; ++k) {
    const int m = INTEGER(measures)[k];
    if (m < 0 || m >= kMeasureCount || used[m])
      throw InvalidArgument{"expecting distinct measures 0 to 3"};
    used[m] = true;
    job.measures[k] = m;
  }
  PackedHolder hx, hy;
  read_packed(x, used, hx);
  job.x = &hx.set;
  if (y != R_NilValue) {
    read_packed(y, used, hy);
    job.y = &hy.set;
  }
  if (job.all_pairs() ? hx.set.n > 3037000499LL
                      : hx.set.n > 0 && hy.set.n > R_XLEN_T_MAX / hx.set.n) {
    throw InvalidArgument{"too many pairs for one R vector"};
  }
  const int64_t count = job.pair_count();
  if (TYPEOF(attrs) != VECSXP || XLENGTH(attrs) != job.n_measures) {
    throw InvalidArgument{"expecting one list of attributes per measure"};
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
  for (int k = 0; k < job.n_measures; ++k) set_attributes(VECTOR_ELT(out, k), VECTOR_ELT(attrs, k));

  bool interrupted = false;
  const bool done =
      job.run(INTEGER(threads)[0], [&interrupted] { return interrupted = interrupt_pending(); });
  if (interrupted) throw Interrupted{};
  if (!done) throw InvalidArgument{"a worker thread stopped before its work was done"};
  r.value = out;
}

// Hands the result to R, or raises the failure; called from the exported
// functions once nothing of the call is left but `r`.
SEXP finish(const CallResult& r) {
  const Failure& f = r.failure;
  if (f.outcome == Outcome::kOk) return r.value;
  if (f.outcome == Outcome::kReadError && r.member >= 0 &&
      f.error.kind != ReadFailure::kInterrupted) {
    // The R side turns this into a condition naming the member.
    const char* cls;
    char message[160];
    describe_read_error(f.error, &cls, message, sizeof message);
    SEXP failure = Rf_protect(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(failure, 0, Rf_mkString(cls));
    SET_VECTOR_ELT(failure, 1, Rf_mkString(message));
    SET_VECTOR_ELT(failure, 2, Rf_ScalarReal(static_cast<double>(r.member) + 1));
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("class"));
    SET_STRING_ELT(names, 1, Rf_mkChar("message"));
    SET_STRING_ELT(names, 2, Rf_mkChar("member"));
    Rf_setAttrib(failure, R_NamesSymbol, names);
    Rf_unprotect(2);
    return failure;
  }
  raise_failure(f);
}

}  // namespace
}  // namespace ferrolune

// Reads a list of signatures into a prepared set's parts. A member that
// cannot be read gives list(class, message, member) instead.
extern "C" PH_EXPORT SEXP FerroluneSetPrepare(SEXP signatures) {
  using namespace ferrolune;
  ensure_unwind_token();
  CallResult r;
  run_catching(r.failure, [&] { prepare(signatures, r); });
  return finish(r);
}

// The parts of the members of `set` at the (1-based, double) positions.
extern "C" PH_EXPORT SEXP FerroluneSetSubset(SEXP set, SEXP positions) {
  using namespace ferrolune;
  ensure_unwind_token();
  CallResult r;
  run_catching(r.failure, [&] { subset(set, positions, r); });
  return finish(r);
}

// One double vector per selected measure (0 dct, 1 mw, 2 rd, 3 hstrada): the
// pairs of x against y, or the pairs within x when y is NULL (see PairJob),
// each given the attributes in the matching element of `attrs`.
extern "C" PH_EXPORT SEXP FerroluneSetDistances(SEXP x, SEXP y, SEXP measures, SEXP threads,
                                                SEXP attrs) {
  using namespace ferrolune;
  ensure_unwind_token();
  CallResult r;
  run_catching(r.failure, [&] { distances(x, y, measures, threads, attrs, r); });
  return finish(r);
}
