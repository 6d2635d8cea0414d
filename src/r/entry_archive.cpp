// The R entry points of the signature archive (src/core/archive): opening
// and closing, adding, removing, compacting, verifying, reading members
// back as sets, and the searches with an archive on either side.
//
// An open archive is an external pointer to an ArchiveHandle, freed by
// close() or by R's garbage collector. Failures of the archive itself
// (damage, a later format, the writer's lock, a read-only archive) come
// back as data, list(kind, message) of class
// "ferrolune_archive_failure", which R/archive.R raises as classed
// errors; the others are raised as every entry point raises them. Each
// routine is one archive_entry() (entry() of r/entry.h) around its work.
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/archive/archive.h"
#include "core/archive/archive_search.h"
#include "core/archive/files.h"
#include "core/descriptors.h"
#include "core/fork_join.h"
#include "core/pairs.h"
#include "core/search/search.h"
#include "ph_export.h"
#include "r/conditions.h"
#include "r/entry.h"
#include "r/guard.h"
#include "r/packed_reader.h"
#include "r/packed_writer.h"

// R's own flag (R_ext/GraphicsDevice.h declares it for devices): while
// set, R answers no interrupt and no time limit.
extern "C" Rboolean R_interrupts_suspended;

namespace ferrolune {
namespace {

using archive::Archive;

// Once a change is committed, R's interrupts and time limits are held until
// the R function that made it returns (it calls ArchiveResume on exit): an
// interrupt then cannot make a committed change raise; it is answered
// right after.
struct HeldInterrupts {
  bool held = false;
  Rboolean before = FALSE;
} held_interrupts;

void hold_interrupts() {
  if (held_interrupts.held) return;
  held_interrupts.before = R_interrupts_suspended;
  R_interrupts_suspended = TRUE;
  held_interrupts.held = true;
}

SEXP resume_interrupts() {
  if (held_interrupts.held) {
    R_interrupts_suspended = held_interrupts.before;
    held_interrupts.held = false;
  }
  return R_NilValue;
}
using archive::ArchiveError;
using archive::ErrorKind;

struct ArchiveHandle {
  std::unique_ptr<Archive> archive;
};

const char* kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::kIo:
      return "io";
    case ErrorKind::kMissing:
      return "missing";
    case ErrorKind::kDamaged:
      return "damaged";
    case ErrorKind::kFuture:
      return "future";
    case ErrorKind::kLocked:
      return "locked";
    case ErrorKind::kReadOnly:
      return "read_only";
    case ErrorKind::kArgument:
      return "argument";
    case ErrorKind::kInterrupted:
      return "interrupted";
    case ErrorKind::kGone:
      return "gone";
    case ErrorKind::kPresent:
      return "present";
  }
  return "io";
}

// A string of the archive's own (a path, or a message naming one): in the
// native encoding, as path_arg() reads the archive's directory.
SEXP native_string(const char* text, ProtectScope& scope) {
  SEXP out = alloc(STRSXP, 1, scope);
  SET_STRING_ELT(out, 0, mk_char(text, scope, CE_NATIVE));
  return out;
}

SEXP native_strings(const std::vector<std::string>& text, ProtectScope& scope) {
  SEXP out = alloc(STRSXP, static_cast<R_xlen_t>(text.size()), scope);
  for (size_t k = 0; k < text.size(); ++k)
    SET_STRING_ELT(out, static_cast<R_xlen_t>(k), mk_char(text[k].c_str(), scope, CE_NATIVE));
  return out;
}

// The archive's failure as data, list(kind, message) of class
// "ferrolune_archive_failure", which R/archive.R raises.
SEXP failure_value(const ArchiveError& e) {
  ProtectScope scope;
  SEXP out = named_list({"kind", "message"}, scope);
  const char* kind = kind_name(e.kind);
  SET_VECTOR_ELT(out, 0, strings(&kind, 1, scope));
  SET_VECTOR_ELT(out, 1, native_string(e.message.c_str(), scope));
  const char* cls = "ferrolune_archive_failure";
  set_attr(out, R_ClassSymbol, strings(&cls, 1, scope));
  return out;
}

// entry() for the routines of this file: the archive's failures come back
// as data, made once work()'s frames are gone; every other failure is
// raised as entry() raises it.
template <typename Work>
SEXP archive_entry(Work&& work) {
  return entry([&] {
    try {
      return work();
    } catch (const ArchiveError& e) {
      return failure_value(e);
    }
  });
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
  if (h == nullptr || !h->archive)
    throw ArchiveError(ErrorKind::kArgument, "the archive is closed");
  h->archive->touch_lease();
  return *h->archive;
}

[[noreturn]] void position_out_of_range() {
  throw ArchiveError(ErrorKind::kArgument, "a position out of range");
}

// Positions (1-based doubles) into 0-based ones, each checked.
std::vector<int64_t> archive_positions(SEXP pos, int64_t n) {
  if (TYPEOF(pos) != REALSXP) throw InvalidArgument{"expecting positions"};
  const std::vector<R_xlen_t> p =
      positions_arg(pos, static_cast<R_xlen_t>(n), &position_out_of_range);
  return std::vector<int64_t>(p.begin(), p.end());
}

// Sets element `at` of `out` to the name of member i of `seg` (NA: none);
// true when it has one.
bool set_member_name(const archive::Segment& seg, int64_t i, SEXP out, R_xlen_t at) {
  const char* p;
  int len;
  if (!seg.name(i, &p, &len)) {
    SET_STRING_ELT(out, at, NA_STRING);
    return false;
  }
  if (std::memchr(p, 0, static_cast<size_t>(len)) != nullptr)
    throw ArchiveError(ErrorKind::kDamaged, seg.path() + " is damaged: a name holds a NUL byte");
  set_string(out, at, p, static_cast<size_t>(len));
  return true;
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

// One poll per call, in the forms of the search and of the archive.
struct CallPoll {
  WorkerPoll state;
  search::Poller poller{&WorkerPoll::poll, &state, &state.done};
  archive::Poll archive_poll{&WorkerPoll::poll, &state};
};

// A run's end: R's jump resumed, or the interrupt the search noticed.
void check(search::Status s, const CallPoll& poll) {
  poll.state.rethrow();
  if (s == search::Status::kInterrupted) throw Interrupted{};
}

SEXP info_list(const Archive& a, ProtectScope& scope) {
  SEXP out = named_list(
      {"path", "writable", "generation", "positions", "live", "segments", "bytes", "notes"}, scope);
  SET_VECTOR_ELT(out, 0, native_string(a.dir().c_str(), scope));
  SET_VECTOR_ELT(out, 1, scalar_lgl(a.writable(), scope));
  SET_VECTOR_ELT(out, 2, scalar_real(static_cast<double>(a.generation()), scope));
  SET_VECTOR_ELT(out, 3, scalar_real(static_cast<double>(a.positions()), scope));
  SET_VECTOR_ELT(out, 4, scalar_real(static_cast<double>(a.live()), scope));
  SEXP segs = alloc(REALSXP, a.segment_count(), scope);
  SET_VECTOR_ELT(out, 5, segs);
  for (int s = 0; s < a.segment_count(); ++s)
    REAL(segs)[s] = static_cast<double>(a.segment(s).size());
  SET_VECTOR_ELT(out, 6, scalar_real(static_cast<double>(a.bytes_on_disk()), scope));
  SET_VECTOR_ELT(out, 7, native_strings(a.notes(), scope));
  return out;
}

SEXP handle_value(std::unique_ptr<ArchiveHandle> h);

SEXP open_archive(SEXP path, SEXP create, SEXP writable, SEXP wait, SEXP generation) {
  const std::string dir = path_arg(path);
  const bool c = flag_arg(create, "expecting create TRUE or FALSE");
  const bool w = flag_arg(writable, "expecting writable TRUE or FALSE");
  const double seconds = double_arg(wait, "expecting a number of seconds");
  // A generation as a double (R has no 64-bit integers): whole, from 0
  // (the newest) to 2^53.
  const double g = double_arg(generation, "expecting a generation");
  if (!(g >= 0 && g <= 9007199254740992.0 && g == std::floor(g)))
    throw InvalidArgument{"expecting a generation"};
  std::unique_ptr<ArchiveHandle> h(new ArchiveHandle());
  h->archive =
      Archive::open(dir, c, w, seconds < 0 ? 0 : seconds, posix_env(), static_cast<uint64_t>(g));
  return handle_value(std::move(h));
}

// The newest state of the archive `ptr` reads, opened sharing the segments
// it has unchanged with the state `ptr` holds (which stays as it is):
// list(pointer, info) as open_archive() gives.
SEXP archive_reopen(SEXP ptr) {
  const Archive& a = archive_of(ptr);
  std::unique_ptr<ArchiveHandle> h(new ArchiveHandle());
  h->archive = Archive::open(a.dir(), false, false, 0, posix_env(), 0, &a);
  return handle_value(std::move(h));
}

SEXP handle_value(std::unique_ptr<ArchiveHandle> h) {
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
  return out;
}

// The names of every position (NA: none), and whether each is removed.
SEXP archive_names(SEXP ptr, SEXP which) {
  const Archive& a = archive_of(ptr);
  ProtectScope scope;
  if (which == R_NilValue) {
    SEXP out = alloc(STRSXP, static_cast<R_xlen_t>(a.positions()), scope);
    for (int s = 0; s < a.segment_count(); ++s) {
      const archive::Segment& seg = a.segment(s);
      for (int64_t i = 0; i < seg.size(); ++i)
        set_member_name(seg, i, out, static_cast<R_xlen_t>(a.start(s) + i));
    }
    return out;
  }
  SEXP out = alloc(LGLSXP, static_cast<R_xlen_t>(a.positions()), scope);
  for (int64_t p = 0; p < a.positions(); ++p) LOGICAL(out)[p] = a.is_removed(p) ? TRUE : FALSE;
  return out;
}

SEXP archive_subset(SEXP ptr, SEXP positions) {
  const Archive& a = archive_of(ptr);
  const std::vector<int64_t> pos = archive_positions(positions, a.positions());
  SetBuilder b;
  ProtectScope scope;
  SEXP names = alloc(STRSXP, static_cast<R_xlen_t>(pos.size()), scope);
  bool any_name = false;
  for (size_t k = 0; k < pos.size(); ++k) {
    int64_t i;
    const int s = a.locate(pos[k], &i);
    if (a.is_removed(pos[k]))
      throw ArchiveError(ErrorKind::kArgument,
                         "position " + std::to_string(pos[k] + 1) + " was removed");
    const archive::Segment& seg = a.segment(s);
    b.add_dct(seg.set().dct_value(i));
    for (int m = 0; m < kMeasureCount; ++m) {
      if (!is_byte_descriptor(m)) continue;
      const ByteColumn& col = seg.set().column(m);
      b.add_bytes(m, col.at(i), col.length(i));
    }
    any_name = set_member_name(seg, i, names, static_cast<R_xlen_t>(k)) || any_name;
  }
  return make_set_parts(b, any_name ? names : R_NilValue, scope);
}

// Runs a change to the archive that polls R: an interrupt that stopped it
// is resumed as R's own, not raised as the archive's failure.
template <typename Change>
void polled(const CallPoll& poll, Change&& change) {
  try {
    change();
  } catch (const ArchiveError&) {
    poll.state.rethrow();
    throw;
  }
}

SEXP archive_add(SEXP ptr, SEXP set, SEXP existing) {
  Archive& a = archive_of(ptr);
  const archive::Present present = flag_arg(existing, "expecting existing TRUE or FALSE")
                                       ? archive::Present::kAdd
                                       : archive::Present::kRefuse;
  PackedRead h;
  read_packed(set, h, kAllMeasures,
              kAllMeasures);  // offsets: every member is read in turn, several times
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
  polled(poll, [&] { first = a.add(src, poll.archive_poll, present); });
  hold_interrupts();
  ProtectScope scope;
  return scalar_real(static_cast<double>(first), scope);
}

SEXP archive_remove(SEXP ptr, SEXP positions) {
  Archive& a = archive_of(ptr);
  const int64_t n = a.remove(archive_positions(positions, a.positions()));
  hold_interrupts();
  ProtectScope scope;
  return scalar_real(static_cast<double>(n), scope);
}

SEXP archive_compact(SEXP ptr) {
  Archive& a = archive_of(ptr);
  CallPoll poll;
  polled(poll, [&] { a.compact(poll.archive_poll); });
  hold_interrupts();
  return R_NilValue;
}

SEXP archive_repair(SEXP ptr) {
  Archive& a = archive_of(ptr);
  CallPoll poll;
  std::vector<std::string> dropped;
  polled(poll, [&] { dropped = a.repair(poll.archive_poll); });
  hold_interrupts();
  ProtectScope scope;
  return native_strings(dropped, scope);
}

SEXP archive_verify(SEXP ptr) {
  ProtectScope scope;
  return native_strings(archive_of(ptr).verify(), scope);
}

// Writes the bytes of `text` (one string) to dir/name as the archive writes
// its manifest: a temporary file flushed and renamed over it, the directory
// flushed.
SEXP write_file_atomic(SEXP dir, SEXP name, SEXP text) {
  const std::string d = path_arg(dir);
  const std::string n = path_arg(name);
  if (TYPEOF(text) != STRSXP || XLENGTH(text) != 1 || STRING_ELT(text, 0) == NA_STRING)
    throw InvalidArgument{"expecting the text to write"};
  SEXP t = STRING_ELT(text, 0);
  archive::io([&] {
    archive::write_file_atomic(posix_env(), d, n, CHAR(t), static_cast<size_t>(XLENGTH(t)));
  });
  return R_NilValue;
}

SEXP archive_close(SEXP ptr) {
  if (TYPEOF(ptr) == EXTPTRSXP) finalize(ptr);
  return R_NilValue;
}

SEXP archive_is_open(SEXP ptr) {
  ProtectScope scope;
  return scalar_lgl(TYPEOF(ptr) == EXTPTRSXP && R_ExternalPtrAddr(ptr) != nullptr, scope);
}

SEXP archive_info(SEXP ptr) {
  ProtectScope scope;
  return info_list(archive_of(ptr), scope);
}

// ---------------------------------------------------------------------------
// Searches: either side a set (a list) or an open archive.

struct Operand {
  PackedRead set;
  const Archive* archive = nullptr;
  std::unique_ptr<archive::SegmentsView> segments;  // an archive's
  search::View own;                                 // a set's
  const search::View& view() const { return segments ? segments->view() : own; }
};

void read_operand(SEXP x, Operand& op) {
  if (TYPEOF(x) == EXTPTRSXP) {
    op.archive = &archive_of(x);
    op.segments.reset(new archive::SegmentsView(*op.archive));
    return;
  }
  read_packed(x, op.set, kAllMeasures, kAllMeasures);
  if (op.set.set.n > INT_MAX) throw InvalidArgument{"a set of more than 2147483647 signatures"};
  op.own = search::View(op.set.set);
}

// The two sides of a search (y NULL: x against itself).
struct Operands {
  Operand x, y;
  bool has_y = false;
  Operands(SEXP xs, SEXP ys) : has_y(ys != R_NilValue) {
    read_operand(xs, x);
    if (has_y) read_operand(ys, y);
  }
  const search::View* y_view() const { return has_y ? &y.view() : nullptr; }
  const Operand& other() const { return has_y ? y : x; }
};

// A search's sides, rows of x (NULL: every row), threads and method (a
// JoinSpec or a KnnSpec).
template <class Spec>
void run_on(const Operands& o, SEXP rows, SEXP threads, SEXP method, Spec& s) {
  s.xs = &o.x.view();
  s.ys = o.y_view();
  rows_arg(rows, s.xs->size(), s.row_from, s.row_to);
  s.threads = threads == R_NilValue ? 1 : threads_arg(threads);  // NULL: an estimate's
  s.method = static_cast<search::Method>(int_arg(method, 0, 2, "expecting a method 0 to 2"));
}

SEXP names_at(const Operand& op, const int32_t* pos, R_xlen_t n, ProtectScope& scope) {
  if (op.archive == nullptr)
    return strings_at(
        op.set.names, n, [&](R_xlen_t k) { return pos[k]; }, scope);
  SEXP out = alloc(STRSXP, n, scope);
  for (R_xlen_t k = 0; k < n; ++k) {
    int64_t i;
    const int s = op.archive->locate(pos[k], &i);
    set_member_name(op.archive->segment(s), i, out, k);
  }
  return out;
}

SEXP int_vector(const std::vector<int32_t>& v, int add, ProtectScope& scope) {
  SEXP out = alloc(INTSXP, static_cast<R_xlen_t>(v.size()), scope);
  for (size_t k = 0; k < v.size(); ++k) INTEGER(out)[k] = v[k] + add;
  return out;
}

// The values of each measure for the pairs (i, j): those the search kept
// (kept[m], when it holds one a pair, or `by_values` of measure `by`) as
// they are, the others computed.
SEXP values_of(const Operands& o, const std::vector<int32_t>& i, const std::vector<int32_t>& j,
               const std::vector<int>& measures, int threads, CallPoll& poll, ProtectScope& scope,
               int by = -1, const std::vector<double>* by_values = nullptr,
               const std::vector<double>* kept = nullptr) {
  SEXP out = alloc(VECSXP, static_cast<R_xlen_t>(measures.size()), scope);
  for (size_t k = 0; k < measures.size(); ++k) {
    SEXP v = alloc(REALSXP, static_cast<R_xlen_t>(i.size()), scope);
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k), v);
    if (measures[k] == by && by_values != nullptr) {
      std::copy(by_values->begin(), by_values->end(), REAL(v));
      continue;
    }
    if (kept != nullptr && !kept[measures[k]].empty() && kept[measures[k]].size() == i.size()) {
      std::copy(kept[measures[k]].begin(), kept[measures[k]].end(), REAL(v));
      continue;
    }
    check(search::pair_values(o.x.view(), o.y_view(), i.data(), j.data(), 0,
                              static_cast<int64_t>(i.size()), measures[k], REAL(v), threads,
                              poll.poller),
          poll);
  }
  return out;
}

// The pairs found with their values and the names on either side.
SEXP pairs_list(const Operands& o, const std::vector<int32_t>& iv, const std::vector<int32_t>& jv,
                bool used_index, const std::vector<int>& ms, int threads, CallPoll& poll,
                ProtectScope& scope, const std::vector<double>* kept) {
  SEXP out = named_list({"i", "j", "values", "index", "x", "y"}, scope);
  SET_VECTOR_ELT(out, 0, int_vector(iv, 1, scope));
  SET_VECTOR_ELT(out, 1, int_vector(jv, 1, scope));
  SET_VECTOR_ELT(out, 2, values_of(o, iv, jv, ms, threads, poll, scope, -1, nullptr, kept));
  SET_VECTOR_ELT(out, 3, scalar_lgl(used_index, scope));
  SET_VECTOR_ELT(out, 4, names_at(o.x, iv.data(), static_cast<R_xlen_t>(iv.size()), scope));
  SET_VECTOR_ELT(out, 5, names_at(o.other(), jv.data(), static_cast<R_xlen_t>(jv.size()), scope));
  return out;
}

SEXP near_duplicates(SEXP x, SEXP y, SEXP rows, SEXP limits, SEXP measures, SEXP threads,
                     SEXP method, SEXP max_pairs, SEXP progress) {
  search::JoinSpec s;
  s.limits = limits_arg(limits);
  const std::vector<int> ms = measures_arg(measures, 0);
  const Operands o(x, y);
  run_on(o, rows, threads, method, s);
  const double most = double_arg(max_pairs, "expecting a number of pairs");
  if (!(most >= 0)) throw InvalidArgument{"expecting a number of pairs"};
  s.max_pairs = most >= 9e18 ? INT64_MAX : static_cast<int64_t>(most);
  if (s.max_pairs > R_XLEN_T_MAX) s.max_pairs = R_XLEN_T_MAX;
  s.keep_values = true;
  search::JoinResult res;
  CallPoll poll;
  poll.state.progress = progress_arg(progress);
  const search::Status st = search::join(s, poll.poller, res);
  check(st, poll);
  ProtectScope scope;
  if (st == search::Status::kTooMany) {
    SEXP out = named_list({"too_many"}, scope);
    SET_VECTOR_ELT(out, 0, scalar_real(static_cast<double>(res.found), scope));
    return out;
  }
  std::vector<int32_t> iv(res.pairs.size()), jv(res.pairs.size());
  for (size_t p = 0; p < res.pairs.size(); ++p) {
    iv[p] = res.pairs[p].i;
    jv[p] = res.pairs[p].j;
  }
  std::vector<search::Pair>().swap(res.pairs);
  return pairs_list(o, iv, jv, res.used_index, ms, s.threads, poll, scope, res.values);
}

SEXP nearest(SEXP x, SEXP y, SEXP rows, SEXP k, SEXP by, SEXP measures, SEXP threads, SEXP method) {
  search::KnnSpec s;
  s.k = k_arg(k, false);
  s.by = int_arg(by, 0, kMeasureCount - 1, "expecting a measure 0 to 3");
  const std::vector<int> ms = measures_arg(measures, 0);
  const Operands o(x, y);
  run_on(o, rows, threads, method, s);
  archive::KnnResult res;
  CallPoll poll;
  check(archive::knn(s, poll.poller, res), poll);
  if (res.i.size() > static_cast<size_t>(R_XLEN_T_MAX))
    throw InvalidArgument{"too many neighbours for one R vector"};
  ProtectScope scope;
  SEXP out = named_list({"i", "j", "rank", "values", "x", "y"}, scope);
  SET_VECTOR_ELT(out, 0, int_vector(res.i, 1, scope));
  SET_VECTOR_ELT(out, 1, int_vector(res.j, 1, scope));
  SET_VECTOR_ELT(out, 2, int_vector(res.rank, 0, scope));
  SET_VECTOR_ELT(out, 3, values_of(o, res.i, res.j, ms, s.threads, poll, scope, s.by, &res.value));
  SET_VECTOR_ELT(out, 4, names_at(o.x, res.i.data(), static_cast<R_xlen_t>(res.i.size()), scope));
  SET_VECTOR_ELT(out, 5,
                 names_at(o.other(), res.j.data(), static_cast<R_xlen_t>(res.j.size()), scope));
  return out;
}

// The estimated cost of a search over its views (an archive's segments
// with their kept indexes and the codes themselves): c(seconds on one
// thread, index used). `limits` NULL asks about a nearest-member search.
SEXP search_cost(SEXP x, SEXP y, SEXP rows, SEXP limits, SEXP k, SEXP by, SEXP method) {
  const Operands o(x, y);
  double ns = 0;
  bool index = false;
  if (limits != R_NilValue) {
    search::JoinSpec s;
    s.limits = limits_arg(limits);
    run_on(o, rows, R_NilValue, method, s);
    ns = search::join_cost(s, &index);
  } else {
    search::KnnSpec s;
    s.k = k_arg(k, false);
    s.by = int_arg(by, 0, kMeasureCount - 1, "expecting a measure 0 to 3");
    run_on(o, rows, R_NilValue, method, s);
    ns = search::knn_cost(s, &index);
  }
  ProtectScope scope;
  SEXP out = alloc(REALSXP, 2, scope);
  REAL(out)[0] = ns * 1e-9;
  REAL(out)[1] = index ? 1 : 0;
  return out;
}

SEXP labels(SEXP x, SEXP rows, SEXP limits, SEXP threads, SEXP method, SEXP progress) {
  search::JoinSpec s;
  s.limits = limits_arg(limits);
  const Operands o(x, R_NilValue);
  run_on(o, rows, threads, method, s);
  std::vector<int32_t> label;
  CallPoll poll;
  poll.state.progress = progress_arg(progress);
  check(search::components(s, poll.poller, label), poll);
  ProtectScope scope;
  return int_vector(label, 1, scope);
}

// Every pair of a member of x with one of y, each a set or an archive, read
// in place: one double vector per measure, length(x) by length(y) in
// column order (the values of the sets' own matrix for the same members),
// NA where either member is removed. Each pair of pieces is one job of
// the sets' kernels.
SEXP distances(SEXP x, SEXP y, SEXP measures, SEXP threads) {
  const std::vector<int> ms = measures_arg(measures, 1);
  const int th = threads_arg(threads);
  if (y == R_NilValue) throw InvalidArgument{"expecting a second set or archive"};
  const Operands o(x, y);
  const search::View& xv = o.x.view();
  const search::View& yv = o.y.view();
  const int64_t nx = xv.size(), ny = yv.size();
  if (nx > 0 && ny > R_XLEN_T_MAX / nx) throw InvalidArgument{"too many pairs for one R vector"};
  const size_t nm = ms.size();
  ProtectScope scope;
  SEXP out = alloc(VECSXP, static_cast<R_xlen_t>(nm), scope);
  std::vector<double*> dst(nm);
  for (size_t k = 0; k < nm; ++k) {
    SEXP v = alloc(REALSXP, static_cast<R_xlen_t>(nx * ny), scope);
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k), v);
    dst[k] = REAL(v);
  }
  const bool direct = xv.count() == 1;  // a block of columns is contiguous
  std::vector<double> block;
  WorkerPoll poll;
  for (const search::Piece& xp : xv.pieces()) {
    for (const search::Piece& yp : yv.pieces()) {
      const int64_t rows = xp.set->n, cols = yp.set->n;
      if (rows == 0 || cols == 0) continue;
      PairJob job;
      job.x = xp.set;
      job.y = yp.set;
      job.n_measures = static_cast<int>(nm);
      if (!direct) block.resize(nm * static_cast<size_t>(rows * cols));
      for (size_t k = 0; k < nm; ++k) {
        job.measures[k] = ms[k];
        job.out[k] =
            direct ? dst[k] + yp.start * nx : block.data() + k * static_cast<size_t>(rows * cols);
      }
      const bool done = job.run(th, [&poll] { return poll(); });
      poll.rethrow();
      if (!done) throw InvalidArgument{"a worker thread stopped before its work was done"};
      if (direct) continue;
      for (size_t k = 0; k < nm; ++k)
        for (int64_t j = 0; j < cols; ++j)
          std::memcpy(dst[k] + (yp.start + j) * nx + xp.start,
                      block.data() + k * static_cast<size_t>(rows * cols) + j * rows,
                      sizeof(double) * static_cast<size_t>(rows));
    }
  }
  for (const search::Piece& xp : xv.pieces())
    for (int64_t i = 0; i < xp.set->n; ++i)
      if (xp.is_removed(i))
        for (size_t k = 0; k < nm; ++k)
          for (int64_t j = 0; j < ny; ++j) dst[k][xp.start + i + j * nx] = NA_REAL;
  for (const search::Piece& yp : yv.pieces())
    for (int64_t j = 0; j < yp.set->n; ++j)
      if (yp.is_removed(j))
        for (size_t k = 0; k < nm; ++k) std::fill_n(dst[k] + (yp.start + j) * nx, nx, NA_REAL);
  return out;
}

}  // namespace
}  // namespace ferrolune

using ferrolune::archive_entry;

// Opens the archive at `path`: list(pointer, info).
// generation: 0 for the newest committed state, else that one (read-only).
extern "C" PH_EXPORT SEXP FerroluneArchiveOpen(SEXP path, SEXP create, SEXP writable, SEXP wait,
                                               SEXP generation) {
  return archive_entry(
      [&] { return ferrolune::open_archive(path, create, writable, wait, generation); });
}

// Unmaps the archive's files and releases the writer's lock.
extern "C" PH_EXPORT SEXP FerroluneArchiveReopen(SEXP ptr) {
  return archive_entry([&] { return ferrolune::archive_reopen(ptr); });
}

extern "C" PH_EXPORT SEXP FerroluneArchiveClose(SEXP ptr) {
  return archive_entry([&] { return ferrolune::archive_close(ptr); });
}

extern "C" PH_EXPORT SEXP FerroluneArchiveIsOpen(SEXP ptr) {
  return archive_entry([&] { return ferrolune::archive_is_open(ptr); });
}

extern "C" PH_EXPORT SEXP FerroluneArchiveInfo(SEXP ptr) {
  return archive_entry([&] { return ferrolune::archive_info(ptr); });
}

// which NULL: the names of every position; else whether each is removed.
extern "C" PH_EXPORT SEXP FerroluneArchiveNames(SEXP ptr, SEXP which) {
  return archive_entry([&] { return ferrolune::archive_names(ptr, which); });
}

// The members at `positions` (1-based doubles) as a signature set.
extern "C" PH_EXPORT SEXP FerroluneArchiveSubset(SEXP ptr, SEXP positions) {
  return archive_entry([&] { return ferrolune::archive_subset(ptr, positions); });
}

// Appends a set: the position (from 0) of its first member. existing
// FALSE: refused when a live member has the name of one of the set's.
extern "C" PH_EXPORT SEXP FerroluneArchiveAdd(SEXP ptr, SEXP set, SEXP existing) {
  return archive_entry([&] { return ferrolune::archive_add(ptr, set, existing); });
}

// Answers R's interrupts again after a committed change (on.exit of the R
// functions that change an archive).
extern "C" PH_EXPORT SEXP FerroluneArchiveResume() {
  return archive_entry([&] { return ferrolune::resume_interrupts(); });
}

// Rewrites the archive without its damaged segments: what was dropped.
extern "C" PH_EXPORT SEXP FerroluneArchiveRepair(SEXP ptr) {
  return archive_entry([&] { return ferrolune::archive_repair(ptr); });
}

extern "C" PH_EXPORT SEXP FerroluneArchiveRemove(SEXP ptr, SEXP positions) {
  return archive_entry([&] { return ferrolune::archive_remove(ptr, positions); });
}

extern "C" PH_EXPORT SEXP FerroluneArchiveCompact(SEXP ptr) {
  return archive_entry([&] { return ferrolune::archive_compact(ptr); });
}

// What verify() found damaged (none: character(0)).
extern "C" PH_EXPORT SEXP FerroluneArchiveVerify(SEXP ptr) {
  return archive_entry([&] { return ferrolune::archive_verify(ptr); });
}

// Writes a small file durably (a temporary file renamed over it).
extern "C" PH_EXPORT SEXP FerroluneWriteFileAtomic(SEXP dir, SEXP name, SEXP text) {
  return archive_entry([&] { return ferrolune::write_file_atomic(dir, name, text); });
}

// As FerroluneNearDuplicates, x and y each a set or an archive (rows:
// positions of x).
extern "C" PH_EXPORT SEXP FerroluneArchiveNearDuplicates(SEXP x, SEXP y, SEXP rows, SEXP limits,
                                                         SEXP measures, SEXP threads, SEXP method,
                                                         SEXP max_pairs, SEXP progress) {
  return archive_entry([&] {
    return ferrolune::near_duplicates(x, y, rows, limits, measures, threads, method, max_pairs,
                                      progress);
  });
}

extern "C" PH_EXPORT SEXP FerroluneArchiveNearest(SEXP x, SEXP y, SEXP rows, SEXP k, SEXP by,
                                                  SEXP measures, SEXP threads, SEXP method) {
  return archive_entry(
      [&] { return ferrolune::nearest(x, y, rows, k, by, measures, threads, method); });
}

// As FerroluneSearchCost, x and y each a set or an archive.
extern "C" PH_EXPORT SEXP FerroluneArchiveSearchCost(SEXP x, SEXP y, SEXP rows, SEXP limits, SEXP k,
                                                     SEXP by, SEXP method) {
  return archive_entry([&] { return ferrolune::search_cost(x, y, rows, limits, k, by, method); });
}

extern "C" PH_EXPORT SEXP FerroluneArchiveLabels(SEXP x, SEXP rows, SEXP limits, SEXP threads,
                                                 SEXP method, SEXP progress) {
  return archive_entry(
      [&] { return ferrolune::labels(x, rows, limits, threads, method, progress); });
}

// Distances of every pair, x and y each a set or an archive: a list of one
// double vector per measure (column order, NA for removed members).
extern "C" PH_EXPORT SEXP FerroluneArchiveDistances(SEXP x, SEXP y, SEXP measures, SEXP threads) {
  return archive_entry([&] { return ferrolune::distances(x, y, measures, threads); });
}
