// The R entry points of the near-duplicate search: the pairs within limits,
// the nearest members, the component labels and the estimated cost of a
// search (for the R side's progress bar and tiling). Rows of x are given as
// a range [from, to) counted from 0, so that the R side can cut a search
// into tiles (for a progress bar or the workers of a future plan) and bind
// their results in order.
//
// As in the other entry files, everything that owns a C++ object or an R
// protection lives in a function that lets no exception out; the exported
// functions hold nothing with a destructor and are the only places where an
// R error is raised or an R jump resumed.
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "core/descriptors.h"
#include "core/packed_set.h"
#include "core/search/search.h"
#include "core/thread_pool.h"
#include "ph_export.h"
#include "r/conditions.h"
#include "r/guard.h"
#include "r/packed_reader.h"

namespace ferrolune {
namespace {

using search::Method;
using search::Status;

struct CallResult {
  Failure failure;
  SEXP value = R_NilValue;
};

// Polls between pieces of work on the calling thread. A jump R starts (an
// interrupt, a time limit that has passed) is stopped and kept in the unwind
// token; the search stops, and check() resumes the jump once the workers are
// done and the C++ frames unwind.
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

// One poller per call (the state is the call's own).
struct CallPoll {
  PollState state;
  search::Poller poller{&poll_r, &state};
};

SEXP alloc(SEXPTYPE type, R_xlen_t n) {
  return r_unwind_protect([&] { return Rf_allocVector(type, n); });
}

// ---------------------------------------------------------------------------
// Reading sets: every part checked (packed_reader.h). x gets offsets for
// every descriptor the search measures (each row starts runs of targets,
// and x is the targets too when y is NULL); y only for the limits tried
// after the first, on the scattered pairs that pass the ones before. The first limit and `by`
// read the targets one after the other, and the values reported for the
// pairs kept are read through the marks unless the pairs are many.

unsigned columns_for(const bool used[kMeasureCount]) {
  return (used[kMw] ? 1u << kColumnMw : 0u) | (used[kRd] ? 1u << kColumnRd : 0u) |
         (used[kHstrada] ? 1u << kColumnHstrada : 0u);
}

int column_of(int measure) {
  return measure == kMw ? kColumnMw : measure == kRd ? kColumnRd : kColumnHstrada;
}

void read_set(SEXP set, const bool used[kMeasureCount], PackedRead& h) {
  read_packed(set, h, columns_for(used));
  if (h.set.n > INT_MAX) throw InvalidArgument{"a set of more than 2147483647 signatures"};
}

// ---------------------------------------------------------------------------
// Arguments (checked in R first; these checks keep the C++ safe whatever
// reaches it).

int int_arg(SEXP x, int lo, int hi, const char* what) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER(x)[0] < lo || INTEGER(x)[0] > hi)
    throw InvalidArgument{what};
  return INTEGER(x)[0];
}

double double_arg(SEXP x, const char* what) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1 || std::isnan(REAL(x)[0])) throw InvalidArgument{what};
  return REAL(x)[0];
}

// c(from, to), or NULL for every row.
void rows_arg(SEXP rows, int64_t n, int64_t& from, int64_t& to) {
  if (rows == R_NilValue) {
    from = 0;
    to = n;
    return;
  }
  if (TYPEOF(rows) != REALSXP || XLENGTH(rows) != 2) throw InvalidArgument{"expecting rows c(from, to)"};
  const double a = REAL(rows)[0], b = REAL(rows)[1];
  if (!(a >= 0 && a <= b && b <= static_cast<double>(n)) || a != std::floor(a) || b != std::floor(b))
    throw InvalidArgument{"rows out of range"};
  from = static_cast<int64_t>(a);
  to = static_cast<int64_t>(b);
}

search::Limits limits_arg(SEXP limits) {
  if (TYPEOF(limits) != REALSXP || XLENGTH(limits) != kMeasureCount)
    throw InvalidArgument{"expecting four limits"};
  search::Limits l;
  for (int m = 0; m < kMeasureCount; ++m) {
    const double v = REAL(limits)[m];
    if (!R_IsNA(v) && !std::isnan(v)) l.set(m, v);
  }
  if (!l.any()) throw InvalidArgument{"expecting at least one limit"};
  return l;
}

std::vector<int> measures_arg(SEXP measures) {
  if (TYPEOF(measures) != INTSXP || XLENGTH(measures) > kMeasureCount)
    throw InvalidArgument{"expecting up to four measures"};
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

// The measures a search reads at a row of x (those with limits, or `by`),
// and at scattered targets (those with limits but the first tried).
struct Used {
  bool rows[kMeasureCount] = {false, false, false, false};
  bool targets[kMeasureCount] = {false, false, false, false};
  Used(const search::Limits* l, int by) {
    if (by >= 0) rows[by] = true;
    if (l == nullptr) return;
    bool first = true;
    for (int k : kByCost) {
      if (!l->has[k]) continue;
      rows[k] = true;
      targets[k] = !first;
      first = false;
    }
  }
};

Method method_arg(SEXP method) { return static_cast<Method>(int_arg(method, 0, 2, "expecting a method 0 to 2")); }

void check(Status s, const CallPoll& poll) {
  if (poll.state.jumped) throw RUnwind{};
  if (s == Status::kInterrupted) throw Interrupted{};
}

SEXP named_list(std::initializer_list<const char*> names, ProtectScope& scope) {
  SEXP out = scope(alloc(VECSXP, static_cast<R_xlen_t>(names.size())));
  SEXP nm = scope(alloc(STRSXP, static_cast<R_xlen_t>(names.size())));
  R_xlen_t k = 0;
  for (const char* n : names) {
    SEXP s = r_unwind_protect([&] { return Rf_mkChar(n); });
    SET_STRING_ELT(nm, k++, s);
  }
  r_unwind_protect([&] {
    Rf_setAttrib(out, R_NamesSymbol, nm);
    return R_NilValue;
  });
  return out;
}

// The values of each measure for the pairs (i, j) (1-based R integers) of
// hx and hy (null: hx). A descriptor without offsets is read through its
// marks, up to 63 additions a member: when the pairs are many for its set,
// its offsets are made first.
SEXP values_of(PackedRead& hx, PackedRead* hy, SEXP i, SEXP j, const std::vector<int>& measures,
               int threads, CallPoll& poll, ProtectScope& scope, int by = -1, SEXP by_values = R_NilValue) {
  const R_xlen_t n = XLENGTH(i);
  const PackedSet& x = hx.set;
  const PackedSet* y = hy != nullptr ? &hy->set : nullptr;
  SEXP out = scope(alloc(VECSXP, static_cast<R_xlen_t>(measures.size())));
  for (size_t k = 0; k < measures.size(); ++k) {
    if (measures[k] == by) {
      SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k), by_values);
      continue;
    }
    if (measures[k] != kDct) {
      const int c = column_of(measures[k]);
      if (n > hx.set.n / 4) make_offsets(hx, c);
      if (hy != nullptr && n > hy->set.n / 4) make_offsets(*hy, c);
    }
    SEXP v = alloc(REALSXP, n);
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k), v);
    check(search::pair_values(x, y, INTEGER(i), INTEGER(j), 1, n, measures[k], REAL(v), threads, poll.poller), poll);
  }
  return out;
}

// The names of the members of a set at the 1-based positions `pos`, NA
// for a set without names.
SEXP names_at(const PackedRead& h, SEXP pos, ProtectScope& scope) {
  const R_xlen_t n = XLENGTH(pos);
  SEXP out = scope(alloc(STRSXP, n));
  const int* p = INTEGER(pos);
  // An ALTREP names vector may have to materialise its strings.
  r_unwind_protect([&] {
    for (R_xlen_t k = 0; k < n; ++k) {
      SET_STRING_ELT(out, k, h.names == R_NilValue ? NA_STRING : STRING_ELT(h.names, p[k] - 1));
    }
    return R_NilValue;
  });
  return out;
}

// ---------------------------------------------------------------------------

void near_duplicates(SEXP x, SEXP y, SEXP rows, SEXP limits, SEXP measures, SEXP threads, SEXP method,
                     SEXP max_pairs, CallResult& r) {
  search::JoinSpec s;
  s.limits = limits_arg(limits);
  const std::vector<int> ms = measures_arg(measures);
  const Used used(&s.limits, -1);
  PackedRead hx, hy;
  read_set(x, used.rows, hx);
  if (y != R_NilValue) read_set(y, used.targets, hy);
  s.x = &hx.set;
  s.y = y != R_NilValue ? &hy.set : nullptr;
  rows_arg(rows, hx.set.n, s.row_from, s.row_to);
  s.threads = int_arg(threads, 1, kMaxThreads, "expecting a positive number of threads");
  s.method = method_arg(method);
  const double most = double_arg(max_pairs, "expecting a number of pairs");
  if (!(most >= 0)) throw InvalidArgument{"expecting a number of pairs"};
  s.max_pairs = most >= 9e18 ? INT64_MAX : static_cast<int64_t>(most);
  if (s.max_pairs > R_XLEN_T_MAX) s.max_pairs = R_XLEN_T_MAX;

  search::JoinResult res;
  CallPoll poll;
  const Status st = search::join(s, poll.poller, res);
  check(st, poll);
  ProtectScope scope;
  if (st == Status::kTooMany) {
    r.value = named_list({"too_many"}, scope);
    SEXP found = alloc(REALSXP, 1);
    REAL(found)[0] = static_cast<double>(res.found);
    SET_VECTOR_ELT(r.value, 0, found);
    return;
  }
  const R_xlen_t n = static_cast<R_xlen_t>(res.pairs.size());
  SEXP out = named_list({"i", "j", "values", "index", "x", "y"}, scope);
  SEXP iv = alloc(INTSXP, n);
  SET_VECTOR_ELT(out, 0, iv);
  SEXP jv = alloc(INTSXP, n);
  SET_VECTOR_ELT(out, 1, jv);
  int* ip = INTEGER(iv);
  int* jp = INTEGER(jv);
  for (R_xlen_t p = 0; p < n; ++p) {
    ip[p] = res.pairs[static_cast<size_t>(p)].i + 1;
    jp[p] = res.pairs[static_cast<size_t>(p)].j + 1;
  }
  std::vector<search::Pair>().swap(res.pairs);
  SET_VECTOR_ELT(out, 2, values_of(hx, y != R_NilValue ? &hy : nullptr, iv, jv, ms, s.threads, poll, scope));
  SEXP index_used = alloc(LGLSXP, 1);
  LOGICAL(index_used)[0] = res.used_index ? TRUE : FALSE;
  SET_VECTOR_ELT(out, 3, index_used);
  SET_VECTOR_ELT(out, 4, names_at(hx, iv, scope));
  SET_VECTOR_ELT(out, 5, names_at(y != R_NilValue ? hy : hx, jv, scope));
  r.value = out;
}

void nearest(SEXP x, SEXP y, SEXP rows, SEXP k, SEXP by, SEXP measures, SEXP threads, SEXP method,
             CallResult& r) {
  search::KnnSpec s;
  const double kk = double_arg(k, "expecting a number of neighbours");
  if (!(kk >= 0)) throw InvalidArgument{"expecting a number of neighbours"};
  s.k = kk >= 4e18 ? INT64_MAX / 4 : static_cast<int64_t>(kk);
  s.by = int_arg(by, 0, kMeasureCount - 1, "expecting a measure 0 to 3");
  const std::vector<int> ms = measures_arg(measures);
  const Used used(nullptr, s.by);
  PackedRead hx, hy;
  read_set(x, used.rows, hx);
  if (y != R_NilValue) read_set(y, used.targets, hy);
  s.x = &hx.set;
  s.y = y != R_NilValue ? &hy.set : nullptr;
  rows_arg(rows, hx.set.n, s.row_from, s.row_to);
  s.threads = int_arg(threads, 1, kMaxThreads, "expecting a positive number of threads");
  s.method = method_arg(method);
  const int64_t width = search::knn_width(s);
  const int64_t rows_n = s.row_to - s.row_from;
  if (width > 0 && rows_n > R_XLEN_T_MAX / width) throw InvalidArgument{"too many neighbours for one R vector"};
  const R_xlen_t n = static_cast<R_xlen_t>(rows_n * width);

  ProtectScope scope;
  SEXP out = named_list({"i", "j", "rank", "values", "x", "y"}, scope);
  SEXP iv = alloc(INTSXP, n);
  SET_VECTOR_ELT(out, 0, iv);
  SEXP jv = alloc(INTSXP, n);
  SET_VECTOR_ELT(out, 1, jv);
  SEXP rv = alloc(INTSXP, n);
  SET_VECTOR_ELT(out, 2, rv);
  SEXP byv = scope(alloc(REALSXP, n));
  CallPoll poll;
  check(search::knn(s, poll.poller, INTEGER(jv), REAL(byv)), poll);
  int* ip = INTEGER(iv);
  int* jp = INTEGER(jv);
  int* rp = INTEGER(rv);
  for (R_xlen_t p = 0; p < n; ++p) {
    ip[p] = static_cast<int>(s.row_from + p / width) + 1;
    rp[p] = static_cast<int>(p % width) + 1;
    jp[p] += 1;
  }
  SET_VECTOR_ELT(out, 3, values_of(hx, y != R_NilValue ? &hy : nullptr, iv, jv, ms, s.threads, poll, scope, s.by,
                                    byv));
  SET_VECTOR_ELT(out, 4, names_at(hx, iv, scope));
  SET_VECTOR_ELT(out, 5, names_at(y != R_NilValue ? hy : hx, jv, scope));
  r.value = out;
}

void labels(SEXP x, SEXP rows, SEXP limits, SEXP threads, SEXP method, CallResult& r) {
  search::JoinSpec s;
  s.limits = limits_arg(limits);
  const Used used(&s.limits, -1);
  PackedRead hx;
  read_set(x, used.rows, hx);
  s.x = &hx.set;
  rows_arg(rows, hx.set.n, s.row_from, s.row_to);
  s.threads = int_arg(threads, 1, kMaxThreads, "expecting a positive number of threads");
  s.method = method_arg(method);
  std::vector<int32_t> label;
  CallPoll poll;
  check(search::components(s, poll.poller, label), poll);
  ProtectScope scope;
  SEXP out = scope(alloc(INTSXP, static_cast<R_xlen_t>(label.size())));
  for (size_t i = 0; i < label.size(); ++i) INTEGER(out)[i] = label[i] + 1;
  r.value = out;
}

void union_labels(SEXP base, SEXP from, SEXP to, CallResult& r) {
  if (TYPEOF(base) != INTSXP || TYPEOF(from) != INTSXP || TYPEOF(to) != INTSXP ||
      XLENGTH(from) != XLENGTH(to)) {
    throw InvalidArgument{"expecting integer labels and edges"};
  }
  const R_xlen_t n = XLENGTH(base);
  std::vector<int32_t> label(static_cast<size_t>(n));
  const int* b = INTEGER(base);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (b[i] < 1 || b[i] > i + 1) throw InvalidArgument{"labels out of range"};
    label[static_cast<size_t>(i)] = b[i] - 1;
  }
  for (R_xlen_t i = 0; i < n; ++i) {  // a label's own label is itself
    if (label[static_cast<size_t>(label[static_cast<size_t>(i)])] != label[static_cast<size_t>(i)])
      throw InvalidArgument{"labels out of range"};
  }
  const R_xlen_t e = XLENGTH(from);
  std::vector<int32_t> f(static_cast<size_t>(e)), t(static_cast<size_t>(e));
  for (R_xlen_t k = 0; k < e; ++k) {
    const int a = INTEGER(from)[k], c = INTEGER(to)[k];
    if (a < 1 || a > n || c < 1 || c > n) throw InvalidArgument{"edges out of range"};
    f[static_cast<size_t>(k)] = a - 1;
    t[static_cast<size_t>(k)] = c - 1;
  }
  search::union_labels(label, f.data(), t.data(), e);
  ProtectScope scope;
  SEXP out = scope(alloc(INTSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) INTEGER(out)[i] = label[static_cast<size_t>(i)] + 1;
  r.value = out;
}

// c(estimated seconds on one thread, whether the index is used).
void cost(SEXP x, SEXP y, SEXP rows, SEXP limits, SEXP k, SEXP by, SEXP method, CallResult& r) {
  // The cost depends on the mean lengths of the descriptors, which the
  // marks give.
  const bool none[kMeasureCount] = {false, false, false, false};
  PackedRead hx, hy;
  read_set(x, none, hx);
  if (y != R_NilValue) read_set(y, none, hy);
  int64_t from, to;
  rows_arg(rows, hx.set.n, from, to);
  double ns = 0;
  bool index = false;
  if (limits != R_NilValue) {
    search::JoinSpec s;
    s.x = &hx.set;
    s.y = y != R_NilValue ? &hy.set : nullptr;
    s.row_from = from;
    s.row_to = to;
    s.limits = limits_arg(limits);
    s.method = method_arg(method);
    ns = search::join_cost(s, &index);
  } else {
    search::KnnSpec s;
    s.x = &hx.set;
    s.y = y != R_NilValue ? &hy.set : nullptr;
    s.row_from = from;
    s.row_to = to;
    const double kk = double_arg(k, "expecting a number of neighbours");
    s.k = kk >= 4e18 ? INT64_MAX / 4 : static_cast<int64_t>(kk < 0 ? 0 : kk);
    s.by = int_arg(by, 0, kMeasureCount - 1, "expecting a measure 0 to 3");
    s.method = method_arg(method);
    ns = search::knn_cost(s, &index);
  }
  ProtectScope scope;
  SEXP out = scope(alloc(REALSXP, 2));
  REAL(out)[0] = ns * 1e-9;
  REAL(out)[1] = index ? 1 : 0;
  r.value = out;
}

SEXP finish(const CallResult& r) {
  if (r.failure.outcome == Outcome::kOk) return r.value;
  raise_failure(r.failure);
}

}  // namespace
}  // namespace ferrolune

// The pairs of x[rows] and y (y NULL: i < j within x) within `limits`
// (four doubles, NA for none): list(i, j, values, index, x, y), x and y the
// members' names (NA without names), or list(too_many = pairs found) when
// more than `max_pairs` were kept. `rows` NULL: every row of x.
extern "C" PH_EXPORT SEXP FerroluneNearDuplicates(SEXP x, SEXP y, SEXP rows, SEXP limits, SEXP measures,
                                                  SEXP threads, SEXP method, SEXP max_pairs) {
  using namespace ferrolune;
  ensure_unwind_token();
  CallResult r;
  run_catching(r.failure, [&] { near_duplicates(x, y, rows, limits, measures, threads, method, max_pairs, r); });
  return finish(r);
}

// The k nearest members of y (y NULL: the others of x) for each of x[rows]
// by measure `by`: list(i, j, rank, values, x, y), x and y the members'
// names (NA without names). `rows` NULL: every row of x.
extern "C" PH_EXPORT SEXP FerroluneNearestVideos(SEXP x, SEXP y, SEXP rows, SEXP k, SEXP by, SEXP measures,
                                                 SEXP threads, SEXP method) {
  using namespace ferrolune;
  ensure_unwind_token();
  CallResult r;
  run_catching(r.failure, [&] { nearest(x, y, rows, k, by, measures, threads, method, r); });
  return finish(r);
}

// For each member of x, the smallest (1-based) member connected to it by
// the pairs within `limits` whose first member is in `rows`.
extern "C" PH_EXPORT SEXP FerroluneDuplicateLabels(SEXP x, SEXP rows, SEXP limits, SEXP threads, SEXP method) {
  using namespace ferrolune;
  ensure_unwind_token();
  CallResult r;
  run_catching(r.failure, [&] { labels(x, rows, limits, threads, method, r); });
  return finish(r);
}

// Labels (as FerroluneDuplicateLabels gives) merged with the edges
// (from[e], to[e]).
extern "C" PH_EXPORT SEXP FerroluneUnionLabels(SEXP base, SEXP from, SEXP to) {
  using namespace ferrolune;
  ensure_unwind_token();
  CallResult r;
  run_catching(r.failure, [&] { union_labels(base, from, to, r); });
  return finish(r);
}

// The estimated cost of a search: c(seconds on one thread, index used).
// `limits` NULL asks about a nearest-member search.
extern "C" PH_EXPORT SEXP FerroluneSearchCost(SEXP x, SEXP y, SEXP rows, SEXP limits, SEXP k, SEXP by,
                                              SEXP method) {
  using namespace ferrolune;
  ensure_unwind_token();
  CallResult r;
  run_catching(r.failure, [&] { cost(x, y, rows, limits, k, by, method, r); });
  return finish(r);
}
