// The R entry points of the signature archive (src/core/archive): opening
// and closing, adding, removing, compacting, verifying, reading members
// back as sets, and the searches with an archive on either side.
//
// An open archive is an external pointer to an ArchiveHandle, freed by
// close() or by R's garbage collector. Failures of the archive itself
// (damage, a later format, the writer's lock, a read-only archive) come
// back as data, list(kind, message) of class
// "ferrolune_archive_failure", which R/archive.R raises as classed
// errors; the others are raised as every entry point raises them. As in
// the other entry files, everything with a destructor lives in a function
// that lets no exception out.
#include <climits>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/archive/archive.h"
#include "core/archive/archive_search.h"
#include "core/descriptors.h"
#include "core/search/search.h"
#include "core/thread_pool.h"
#include "ph_export.h"
#include "r/conditions.h"
#include "r/guard.h"
#include "r/packed_reader.h"
#include "r/packed_writer.h"

namespace ferrolune {
namespace {

using archive::Archive;
using archive::ArchiveError;
using archive::ErrorKind;

struct ArchiveHandle {
  std::unique_ptr<Archive> archive;
};

struct CallResult {
  Failure failure;
  bool archive_failed = false;
  ErrorKind kind = ErrorKind::kIo;
  char message[1024] = {0};  // no destructor: R may jump out of the frame that holds it
  SEXP value = R_NilValue;
};

template <class Body>
void run_archive_call(CallResult& r, Body&& body) noexcept {
  run_catching(r.failure, [&] {
    try {
      body();
    } catch (const ArchiveError& e) {
      r.archive_failed = true;
      r.kind = e.kind;
      std::snprintf(r.message, sizeof r.message, "%s", e.message.c_str());
    }
  });
}

const char* kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::kIo: return "io";
    case ErrorKind::kMissing: return "missing";
    case ErrorKind::kDamaged: return "damaged";
    case ErrorKind::kFuture: return "future";
    case ErrorKind::kLocked: return "locked";
    case ErrorKind::kReadOnly: return "read_only";
    case ErrorKind::kArgument: return "argument";
    case ErrorKind::kInterrupted: return "interrupted";
  }
  return "io";
}

SEXP alloc(SEXPTYPE type, R_xlen_t n) {
  return r_unwind_protect([&] { return Rf_allocVector(type, n); });
}

SEXP mk_string(const char* p, int len) {
  return r_unwind_protect([&] { return Rf_mkCharLenCE(p, len, CE_UTF8); });
}

SEXP named_list(std::initializer_list<const char*> names, ProtectScope& scope) {
  SEXP out = scope(alloc(VECSXP, static_cast<R_xlen_t>(names.size())));
  SEXP nm = scope(alloc(STRSXP, static_cast<R_xlen_t>(names.size())));
  R_xlen_t k = 0;
  for (const char* n : names) SET_STRING_ELT(nm, k++, mk_string(n, static_cast<int>(std::strlen(n))));
  r_unwind_protect([&] {
    Rf_setAttrib(out, R_NamesSymbol, nm);
    return R_NilValue;
  });
  return out;
}

// The finisher every entry point ends with: no C++ object is left.
SEXP finish(const CallResult& r) {
  if (r.failure.outcome != Outcome::kOk) raise_failure(r.failure);
  return r.value;
}

SEXP failure_value(const CallResult& r) {
  // Made after the call's C++ objects are gone, in the exported function.
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, Rf_mkString(kind_name(r.kind)));
  SET_VECTOR_ELT(out, 1, Rf_ScalarString(Rf_mkCharCE(r.message, CE_UTF8)));
  SEXP nm = Rf_protect(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(nm, 0, Rf_mkChar("kind"));
  SET_STRING_ELT(nm, 1, Rf_mkChar("message"));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  Rf_setAttrib(out, R_ClassSymbol, Rf_mkString("ferrolune_archive_failure"));
  Rf_unprotect(2);
  return out;
}

void finalize(SEXP ptr) {
  ArchiveHandle* h = static_cast<ArchiveHandle*>(R_ExternalPtrAddr(ptr));
  if (h == nullptr) return;
  R_ClearExternalPtr(ptr);
  delete h;  // unmaps, releases the writer's lock
}

Archive& archive_of(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP) throw InvalidArgument{"expecting an open archive"};
  ArchiveHandle* h = static_cast<ArchiveHandle*>(R_ExternalPtrAddr(ptr));
  if (h == nullptr || !h->archive) throw ArchiveError(ErrorKind::kArgument, "the archive is closed");
  return *h->archive;
}

bool flag_arg(SEXP x, const char* what) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) throw InvalidArgument{what};
  return LOGICAL(x)[0] != 0;
}

double double_arg(SEXP x, const char* what) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1 || std::isnan(REAL(x)[0])) throw InvalidArgument{what};
  return REAL(x)[0];
}

int int_arg(SEXP x, int lo, int hi, const char* what) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] < lo || INTEGER(x)[0] > hi) throw InvalidArgument{what};
  return INTEGER(x)[0];
}

std::string path_arg(SEXP path) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
    throw InvalidArgument{"expecting a path"};
  const char* text = nullptr;
  r_unwind_protect([&] {
    text = Rf_translateCharUTF8(STRING_ELT(path, 0));
    return R_NilValue;
  });
  return std::string(text);
}

// Positions (1-based doubles) into 0-based ones, each checked.
std::vector<int64_t> positions_arg(SEXP pos, int64_t n) {
  if (TYPEOF(pos) != REALSXP) throw InvalidArgument{"expecting positions"};
  std::vector<int64_t> out(static_cast<size_t>(XLENGTH(pos)));
  for (R_xlen_t k = 0; k < XLENGTH(pos); ++k) {
    const double v = REAL(pos)[k];
    if (!(v >= 1 && v <= static_cast<double>(n)) || v != std::floor(v))
      throw ArchiveError(ErrorKind::kArgument, "a position out of range");
    out[static_cast<size_t>(k)] = static_cast<int64_t>(v) - 1;
  }
  return out;
}

// A set, as MemberSource for adding: the views of packed_reader.h and the
// names' strings.
class SetSource : public archive::MemberSource {
 public:
  SetSource(const PackedRead& h, std::vector<std::pair<const char*, int>> names)
      : h_(h), names_(std::move(names)) {}
  int64_t size() const override { return h_.set.n; }
  uint64_t dct(int64_t i) const override { return h_.set.dct_value(i); }
  void bytes(int c, int64_t i, const unsigned char** p, int* len) const override {
    static constexpr int kOf[3] = {kMw, kRd, kHstrada};  // the segment's column order
    const ByteColumn& col = h_.column(kOf[c]);
    *p = col.at(i);
    *len = col.length(i);
  }
  bool name(int64_t i, const char** p, int* len) const override {
    if (names_.empty()) return false;
    const auto& nm = names_[static_cast<size_t>(i)];
    if (nm.first == nullptr) return false;
    *p = nm.first;
    *len = nm.second;
    return true;
  }

 private:
  const PackedRead& h_;
  std::vector<std::pair<const char*, int>> names_;
};

struct PollState {
  bool jumped = false;
};

bool poll_r(void* state) {
  PollState* s = static_cast<PollState*>(state);
  try {
    r_unwind_protect([] {
      R_CheckUserInterrupt();
      return R_NilValue;
    });
  } catch (const RUnwind&) {
    s->jumped = true;
  }
  return s->jumped;
}

struct CallPoll {
  PollState state;
  search::Poller poller{&poll_r, &state};
  archive::Poll archive_poll{&poll_r, &state};
};

void check(search::Status s, const CallPoll& poll) {
  if (poll.state.jumped) throw RUnwind{};
  if (s == search::Status::kInterrupted) throw Interrupted{};
}

SEXP info_list(const Archive& a, ProtectScope& scope) {
  SEXP out = named_list({"path", "writable", "generation", "positions", "live", "segments", "bytes", "notes"}, scope);
  SET_VECTOR_ELT(out, 0, r_unwind_protect([&] { return Rf_ScalarString(Rf_mkCharCE(a.dir().c_str(), CE_UTF8)); }));
  SET_VECTOR_ELT(out, 1, r_unwind_protect([&] { return Rf_ScalarLogical(a.writable() ? TRUE : FALSE); }));
  SET_VECTOR_ELT(out, 2, r_unwind_protect([&] { return Rf_ScalarReal(static_cast<double>(a.generation())); }));
  SET_VECTOR_ELT(out, 3, r_unwind_protect([&] { return Rf_ScalarReal(static_cast<double>(a.positions())); }));
  SET_VECTOR_ELT(out, 4, r_unwind_protect([&] { return Rf_ScalarReal(static_cast<double>(a.live())); }));
  SEXP segs = alloc(REALSXP, a.segment_count());
  SET_VECTOR_ELT(out, 5, segs);
  for (int s = 0; s < a.segment_count(); ++s) REAL(segs)[s] = static_cast<double>(a.segment(s).size());
  SET_VECTOR_ELT(out, 6, r_unwind_protect([&] { return Rf_ScalarReal(static_cast<double>(a.bytes_on_disk())); }));
  SEXP notes = alloc(STRSXP, static_cast<R_xlen_t>(a.notes().size()));
  SET_VECTOR_ELT(out, 7, notes);
  for (size_t k = 0; k < a.notes().size(); ++k)
    SET_STRING_ELT(notes, static_cast<R_xlen_t>(k), mk_string(a.notes()[k].c_str(), static_cast<int>(a.notes()[k].size())));
  return out;
}

void open_archive(SEXP path, SEXP create, SEXP writable, SEXP wait, CallResult& r) {
  const std::string dir = path_arg(path);
  const bool c = flag_arg(create, "expecting create TRUE or FALSE");
  const bool w = flag_arg(writable, "expecting writable TRUE or FALSE");
  const double seconds = double_arg(wait, "expecting a number of seconds");
  std::unique_ptr<ArchiveHandle> h(new ArchiveHandle());
  h->archive = Archive::open(dir, c, w, seconds < 0 ? 0 : seconds);
  ProtectScope scope;
  SEXP out = named_list({"pointer", "info"}, scope);
  SEXP ptr = r_unwind_protect([&] { return R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue); });
  SET_VECTOR_ELT(out, 0, ptr);
  r_unwind_protect([&] {
    R_RegisterCFinalizerEx(ptr, finalize, TRUE);
    return R_NilValue;
  });
  SET_VECTOR_ELT(out, 1, info_list(*h->archive, scope));
  R_SetExternalPtrAddr(ptr, h.release());
  r.value = out;
}

// The names of every position (NA: none), and whether each is removed.
void archive_names(SEXP ptr, SEXP which, CallResult& r) {
  const Archive& a = archive_of(ptr);
  ProtectScope scope;
  if (which == R_NilValue) {
    SEXP out = scope(alloc(STRSXP, static_cast<R_xlen_t>(a.positions())));
    for (int s = 0; s < a.segment_count(); ++s) {
      const archive::Segment& seg = a.segment(s);
      for (int64_t i = 0; i < seg.size(); ++i) {
        const char* p;
        int len;
        const R_xlen_t at = static_cast<R_xlen_t>(a.start(s) + i);
        if (!seg.name(i, &p, &len)) {
          SET_STRING_ELT(out, at, NA_STRING);
          continue;
        }
        if (std::memchr(p, 0, static_cast<size_t>(len)) != nullptr)
          throw ArchiveError(ErrorKind::kDamaged, seg.path() + " is damaged: a name holds a NUL byte");
        SET_STRING_ELT(out, at, mk_string(p, len));
      }
    }
    r.value = out;
    return;
  }
  SEXP out = scope(alloc(LGLSXP, static_cast<R_xlen_t>(a.positions())));
  for (int64_t p = 0; p < a.positions(); ++p) LOGICAL(out)[p] = a.is_removed(p) ? TRUE : FALSE;
  r.value = out;
}

void archive_subset(SEXP ptr, SEXP positions, CallResult& r) {
  const Archive& a = archive_of(ptr);
  const std::vector<int64_t> pos = positions_arg(positions, a.positions());
  SetBuilder b;
  ProtectScope scope;
  SEXP names = scope(alloc(STRSXP, static_cast<R_xlen_t>(pos.size())));
  bool any_name = false;
  for (size_t k = 0; k < pos.size(); ++k) {
    int64_t i;
    const int s = a.locate(pos[k], &i);
    if (a.is_removed(pos[k]))
      throw ArchiveError(ErrorKind::kArgument, "position " + std::to_string(pos[k] + 1) + " was removed");
    const archive::Segment& seg = a.segment(s);
    b.add_dct(seg.set().dct_value(i));
    for (int m = 0; m < kMeasureCount; ++m) {
      if (!is_byte_descriptor(m)) continue;
      const ByteColumn& col = seg.set().column(m);
      b.add_bytes(m, col.at(i), col.length(i));
    }
    const char* p;
    int len;
    if (seg.name(i, &p, &len)) {
      if (std::memchr(p, 0, static_cast<size_t>(len)) != nullptr)
        throw ArchiveError(ErrorKind::kDamaged, seg.path() + " is damaged: a name holds a NUL byte");
      SET_STRING_ELT(names, static_cast<R_xlen_t>(k), mk_string(p, len));
      any_name = true;
    } else {
      SET_STRING_ELT(names, static_cast<R_xlen_t>(k), NA_STRING);
    }
  }
  r.value = make_set_parts(b, any_name ? names : R_NilValue, scope);
}

void archive_add(SEXP ptr, SEXP set, CallResult& r) {
  Archive& a = archive_of(ptr);
  PackedRead h;
  read_packed(set, h, kAllMeasures, kAllMeasures);  // offsets: every member is read in turn, several times
  std::vector<std::pair<const char*, int>> names;
  if (h.names != R_NilValue) {
    names.resize(static_cast<size_t>(h.set.n));
    r_unwind_protect([&] {
      for (int64_t i = 0; i < h.set.n; ++i) {
        SEXP s = STRING_ELT(h.names, static_cast<R_xlen_t>(i));
        if (s == NA_STRING) continue;
        const char* t = Rf_translateCharUTF8(s);
        names[static_cast<size_t>(i)] = {t, static_cast<int>(std::strlen(t))};
      }
      return R_NilValue;
    });
  }
  SetSource src(h, std::move(names));
  CallPoll poll;
  int64_t first = 0;
  try {
    first = a.add(src, poll.archive_poll);
  } catch (const ArchiveError&) {
    if (poll.state.jumped) throw RUnwind{};  // the interrupt, resumed
    throw;
  }
  r.value = r_unwind_protect([&] { return Rf_ScalarReal(static_cast<double>(first)); });
}

void archive_remove(SEXP ptr, SEXP positions, CallResult& r) {
  Archive& a = archive_of(ptr);
  const std::vector<int64_t> pos = positions_arg(positions, a.positions());
  const int64_t n = a.remove(pos);
  r.value = r_unwind_protect([&] { return Rf_ScalarReal(static_cast<double>(n)); });
}

void archive_compact(SEXP ptr, CallResult& r) {
  Archive& a = archive_of(ptr);
  CallPoll poll;
  try {
    a.compact(poll.archive_poll);
  } catch (const ArchiveError&) {
    if (poll.state.jumped) throw RUnwind{};
    throw;
  }
  r.value = R_NilValue;
}

void archive_verify(SEXP ptr, CallResult& r) {
  const Archive& a = archive_of(ptr);
  const std::vector<std::string> problems = a.verify();
  ProtectScope scope;
  SEXP out = scope(alloc(STRSXP, static_cast<R_xlen_t>(problems.size())));
  for (size_t k = 0; k < problems.size(); ++k)
    SET_STRING_ELT(out, static_cast<R_xlen_t>(k), mk_string(problems[k].c_str(), static_cast<int>(problems[k].size())));
  r.value = out;
}

void archive_info(SEXP ptr, CallResult& r) {
  ProtectScope scope;
  r.value = info_list(archive_of(ptr), scope);
}

// ---------------------------------------------------------------------------
// Searches: either side a set (a list) or an open archive.

struct Operand {
  PackedRead set;
  const Archive* archive = nullptr;
  archive::Side side;
};

void read_operand(SEXP x, Operand& op, unsigned columns) {
  if (TYPEOF(x) == EXTPTRSXP) {
    op.archive = &archive_of(x);
    const Archive& a = *op.archive;
    for (int s = 0; s < a.segment_count(); ++s)
      op.side.pieces.push_back(archive::Piece{&a.segment(s).set(), a.start(s), a.removed_bits(s), &a.segment(s).index()});
    return;
  }
  read_packed(x, op.set, columns, columns);
  if (op.set.set.n > INT_MAX) throw InvalidArgument{"a set of more than 2147483647 signatures"};
  op.side.pieces.push_back(archive::Piece{&op.set.set, 0, nullptr, nullptr});
}

search::Limits limits_arg(SEXP limits) {
  if (TYPEOF(limits) != REALSXP || XLENGTH(limits) != kMeasureCount) throw InvalidArgument{"expecting four limits"};
  search::Limits l;
  for (int m = 0; m < kMeasureCount; ++m) {
    const double v = REAL(limits)[m];
    if (!std::isnan(v)) l.set(m, v);
  }
  if (!l.any()) throw InvalidArgument{"expecting at least one limit"};
  return l;
}

std::vector<int> measures_arg(SEXP measures) {
  if (TYPEOF(measures) != INTSXP || XLENGTH(measures) > kMeasureCount) throw InvalidArgument{"expecting up to four measures"};
  std::vector<int> out;
  bool seen[kMeasureCount] = {false, false, false, false};
  for (R_xlen_t k = 0; k < XLENGTH(measures); ++k) {
    const int m = INTEGER(measures)[k];
    if (m < 0 || m >= kMeasureCount || seen[m]) throw InvalidArgument{"expecting distinct measures 0 to 3"};
    seen[m] = true;
    out.push_back(m);
  }
  return out;
}

SEXP names_at(const Operand& op, const int32_t* pos, R_xlen_t n, ProtectScope& scope) {
  SEXP out = scope(alloc(STRSXP, n));
  if (op.archive == nullptr) {
    SEXP names = op.set.names;
    r_unwind_protect([&] {
      for (R_xlen_t k = 0; k < n; ++k) SET_STRING_ELT(out, k, names == R_NilValue ? NA_STRING : STRING_ELT(names, pos[k]));
      return R_NilValue;
    });
    return out;
  }
  for (R_xlen_t k = 0; k < n; ++k) {
    int64_t i;
    const int s = op.archive->locate(pos[k], &i);
    const archive::Segment& seg = op.archive->segment(s);
    const char* p;
    int len;
    if (!seg.name(i, &p, &len)) {
      SET_STRING_ELT(out, k, NA_STRING);
      continue;
    }
    if (std::memchr(p, 0, static_cast<size_t>(len)) != nullptr)
      throw ArchiveError(ErrorKind::kDamaged, seg.path() + " is damaged: a name holds a NUL byte");
    SET_STRING_ELT(out, k, mk_string(p, len));
  }
  return out;
}

SEXP int_vector(const int32_t* v, size_t n, int add, ProtectScope& scope) {
  SEXP out = scope(alloc(INTSXP, static_cast<R_xlen_t>(n)));
  for (size_t k = 0; k < n; ++k) INTEGER(out)[k] = v[k] + add;
  return out;
}

SEXP values_of(const Operand& x, const Operand* y, const std::vector<int32_t>& i, const std::vector<int32_t>& j,
               const std::vector<int>& measures, int threads, CallPoll& poll, ProtectScope& scope, int by = -1,
               const std::vector<double>* by_values = nullptr) {
  SEXP out = scope(alloc(VECSXP, static_cast<R_xlen_t>(measures.size())));
  for (size_t k = 0; k < measures.size(); ++k) {
    SEXP v = alloc(REALSXP, static_cast<R_xlen_t>(i.size()));
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k), v);
    if (measures[k] == by && by_values != nullptr) {
      std::copy(by_values->begin(), by_values->end(), REAL(v));
      continue;
    }
    check(archive::pair_values(x.side, y ? &y->side : nullptr, i.data(), j.data(), 0, static_cast<int64_t>(i.size()),
                               measures[k], REAL(v), threads, poll.poller),
          poll);
  }
  return out;
}

unsigned all_columns() { return kAllMeasures; }

void near_duplicates(SEXP x, SEXP y, SEXP limits, SEXP measures, SEXP threads, SEXP method, SEXP max_pairs,
                     CallResult& r) {
  archive::JoinSpec s;
  s.limits = limits_arg(limits);
  const std::vector<int> ms = measures_arg(measures);
  Operand ox, oy;
  read_operand(x, ox, all_columns());
  if (y != R_NilValue) read_operand(y, oy, all_columns());
  s.x = &ox.side;
  s.y = y != R_NilValue ? &oy.side : nullptr;
  s.threads = int_arg(threads, 1, kMaxThreads, "expecting a positive number of threads");
  s.method = static_cast<search::Method>(int_arg(method, 0, 2, "expecting a method 0 to 2"));
  const double most = double_arg(max_pairs, "expecting a number of pairs");
  if (!(most >= 0)) throw InvalidArgument{"expecting a number of pairs"};
  s.max_pairs = most >= 9e18 ? INT64_MAX : static_cast<int64_t>(most);
  if (s.max_pairs > R_XLEN_T_MAX) s.max_pairs = R_XLEN_T_MAX;
  archive::JoinResult res;
  CallPoll poll;
  const search::Status st = archive::join(s, poll.poller, res);
  check(st, poll);
  ProtectScope scope;
  if (st == search::Status::kTooMany) {
    r.value = named_list({"too_many"}, scope);
    SET_VECTOR_ELT(r.value, 0, r_unwind_protect([&] { return Rf_ScalarReal(static_cast<double>(res.found)); }));
    return;
  }
  std::vector<int32_t> iv(res.pairs.size()), jv(res.pairs.size());
  for (size_t p = 0; p < res.pairs.size(); ++p) {
    iv[p] = res.pairs[p].i;
    jv[p] = res.pairs[p].j;
  }
  std::vector<search::Pair>().swap(res.pairs);
  SEXP out = named_list({"i", "j", "values", "index", "x", "y"}, scope);
  SET_VECTOR_ELT(out, 0, int_vector(iv.data(), iv.size(), 1, scope));
  SET_VECTOR_ELT(out, 1, int_vector(jv.data(), jv.size(), 1, scope));
  SET_VECTOR_ELT(out, 2, values_of(ox, y != R_NilValue ? &oy : nullptr, iv, jv, ms, s.threads, poll, scope));
  SET_VECTOR_ELT(out, 3, r_unwind_protect([&] { return Rf_ScalarLogical(res.used_index ? TRUE : FALSE); }));
  SET_VECTOR_ELT(out, 4, names_at(ox, iv.data(), static_cast<R_xlen_t>(iv.size()), scope));
  SET_VECTOR_ELT(out, 5, names_at(y != R_NilValue ? oy : ox, jv.data(), static_cast<R_xlen_t>(jv.size()), scope));
  r.value = out;
}

void nearest(SEXP x, SEXP y, SEXP k, SEXP by, SEXP measures, SEXP threads, SEXP method, CallResult& r) {
  archive::KnnSpec s;
  const double kk = double_arg(k, "expecting a number of neighbours");
  if (!(kk >= 0)) throw InvalidArgument{"expecting a number of neighbours"};
  s.k = kk >= 4e18 ? INT64_MAX / 4 : static_cast<int64_t>(kk);
  s.by = int_arg(by, 0, kMeasureCount - 1, "expecting a measure 0 to 3");
  const std::vector<int> ms = measures_arg(measures);
  Operand ox, oy;
  read_operand(x, ox, all_columns());
  if (y != R_NilValue) read_operand(y, oy, all_columns());
  s.x = &ox.side;
  s.y = y != R_NilValue ? &oy.side : nullptr;
  s.threads = int_arg(threads, 1, kMaxThreads, "expecting a positive number of threads");
  s.method = static_cast<search::Method>(int_arg(method, 0, 2, "expecting a method 0 to 2"));
  archive::KnnResult res;
  CallPoll poll;
  check(archive::knn(s, poll.poller, res), poll);
  if (res.i.size() > static_cast<size_t>(R_XLEN_T_MAX)) throw InvalidArgument{"too many neighbours for one R vector"};
  ProtectScope scope;
  SEXP out = named_list({"i", "j", "rank", "values", "x", "y"}, scope);
  SET_VECTOR_ELT(out, 0, int_vector(res.i.data(), res.i.size(), 1, scope));
  SET_VECTOR_ELT(out, 1, int_vector(res.j.data(), res.j.size(), 1, scope));
  SET_VECTOR_ELT(out, 2, int_vector(res.rank.data(), res.rank.size(), 0, scope));
  SET_VECTOR_ELT(out, 3, values_of(ox, y != R_NilValue ? &oy : nullptr, res.i, res.j, ms, s.threads, poll, scope, s.by,
                                    &res.value));
  SET_VECTOR_ELT(out, 4, names_at(ox, res.i.data(), static_cast<R_xlen_t>(res.i.size()), scope));
  SET_VECTOR_ELT(out, 5, names_at(y != R_NilValue ? oy : ox, res.j.data(), static_cast<R_xlen_t>(res.j.size()), scope));
  r.value = out;
}

void labels(SEXP x, SEXP limits, SEXP threads, SEXP method, CallResult& r) {
  archive::JoinSpec s;
  s.limits = limits_arg(limits);
  Operand ox;
  read_operand(x, ox, all_columns());
  s.x = &ox.side;
  s.threads = int_arg(threads, 1, kMaxThreads, "expecting a positive number of threads");
  s.method = static_cast<search::Method>(int_arg(method, 0, 2, "expecting a method 0 to 2"));
  std::vector<int32_t> label;
  CallPoll poll;
  check(archive::components(s, poll.poller, label), poll);
  ProtectScope scope;
  r.value = int_vector(label.data(), label.size(), 1, scope);
}

SEXP finish_archive(const CallResult& r) {
  if (r.failure.outcome == Outcome::kOk && r.archive_failed) return failure_value(r);
  return finish(r);
}

}  // namespace
}  // namespace ferrolune

using ferrolune::CallResult;

// Opens the archive at `path`: list(pointer, info).
extern "C" PH_EXPORT SEXP FerroluneArchiveOpen(SEXP path, SEXP create, SEXP writable, SEXP wait) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_archive_call(r, [&] { ferrolune::open_archive(path, create, writable, wait, r); });
  return ferrolune::finish_archive(r);
}

// Unmaps the archive's files and releases the writer's lock.
extern "C" PH_EXPORT SEXP FerroluneArchiveClose(SEXP ptr) {
  if (TYPEOF(ptr) == EXTPTRSXP) ferrolune::finalize(ptr);
  return R_NilValue;
}

extern "C" PH_EXPORT SEXP FerroluneArchiveIsOpen(SEXP ptr) {
  return Rf_ScalarLogical(TYPEOF(ptr) == EXTPTRSXP && R_ExternalPtrAddr(ptr) != nullptr);
}

extern "C" PH_EXPORT SEXP FerroluneArchiveInfo(SEXP ptr) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_archive_call(r, [&] { ferrolune::archive_info(ptr, r); });
  return ferrolune::finish_archive(r);
}

// which NULL: the names of every position; else whether each is removed.
extern "C" PH_EXPORT SEXP FerroluneArchiveNames(SEXP ptr, SEXP which) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_archive_call(r, [&] { ferrolune::archive_names(ptr, which, r); });
  return ferrolune::finish_archive(r);
}

// The members at `positions` (1-based doubles) as a signature set.
extern "C" PH_EXPORT SEXP FerroluneArchiveSubset(SEXP ptr, SEXP positions) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_archive_call(r, [&] { ferrolune::archive_subset(ptr, positions, r); });
  return ferrolune::finish_archive(r);
}

// Appends a set: the position (from 0) of its first member.
extern "C" PH_EXPORT SEXP FerroluneArchiveAdd(SEXP ptr, SEXP set) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_archive_call(r, [&] { ferrolune::archive_add(ptr, set, r); });
  return ferrolune::finish_archive(r);
}

extern "C" PH_EXPORT SEXP FerroluneArchiveRemove(SEXP ptr, SEXP positions) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_archive_call(r, [&] { ferrolune::archive_remove(ptr, positions, r); });
  return ferrolune::finish_archive(r);
}

extern "C" PH_EXPORT SEXP FerroluneArchiveCompact(SEXP ptr) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_archive_call(r, [&] { ferrolune::archive_compact(ptr, r); });
  return ferrolune::finish_archive(r);
}

// What verify() found damaged (none: character(0)).
extern "C" PH_EXPORT SEXP FerroluneArchiveVerify(SEXP ptr) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_archive_call(r, [&] { ferrolune::archive_verify(ptr, r); });
  return ferrolune::finish_archive(r);
}

// As FerroluneNearDuplicates (every row), x and y each a set or an archive.
extern "C" PH_EXPORT SEXP FerroluneArchiveNearDuplicates(SEXP x, SEXP y, SEXP limits, SEXP measures, SEXP threads,
                                                         SEXP method, SEXP max_pairs) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_archive_call(r, [&] { ferrolune::near_duplicates(x, y, limits, measures, threads, method, max_pairs, r); });
  return ferrolune::finish_archive(r);
}

extern "C" PH_EXPORT SEXP FerroluneArchiveNearest(SEXP x, SEXP y, SEXP k, SEXP by, SEXP measures, SEXP threads,
                                                  SEXP method) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_archive_call(r, [&] { ferrolune::nearest(x, y, k, by, measures, threads, method, r); });
  return ferrolune::finish_archive(r);
}

extern "C" PH_EXPORT SEXP FerroluneArchiveLabels(SEXP x, SEXP limits, SEXP threads, SEXP method) {
  ferrolune::ensure_unwind_token();
  CallResult r;
  ferrolune::run_archive_call(r, [&] { ferrolune::labels(x, limits, threads, method, r); });
  return ferrolune::finish_archive(r);
}
