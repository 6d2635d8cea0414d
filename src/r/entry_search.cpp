// The R entry points of the near-duplicate search: the pairs within limits,
// the nearest members, the component labels and the estimated cost of a
// search (for the R side's progress bar and tiling). Rows of x are given as
// a range [from, to) counted from 0, so that the R side can cut a search
// into tiles (for a progress bar or the workers of a future plan) and bind
// their results in order. Each exported routine is a one-line entry() (see
// entry.h) around the work below.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/descriptors.h"
#include "core/fork_join.h"
#include "core/packed_set.h"
#include "core/search/search.h"
#include "ph_export.h"
#include "r/conditions.h"
#include "r/entry.h"
#include "r/guard.h"
#include "r/packed_reader.h"

namespace ferrolune {
namespace {

using search::Method;
using search::Status;

// One poll per call (the state is the call's own), in the search's form.
struct CallPoll {
  WorkerPoll state;
  search::Poller poller{&WorkerPoll::poll, &state, &state.done};
};

// A run's end: R's jump resumed, or the interrupt the search noticed.
void check(Status s, const CallPoll& poll) {
  poll.state.rethrow();
  if (s == Status::kInterrupted) throw Interrupted{};
}

// ---------------------------------------------------------------------------
// Reading sets: every part checked (packed_reader.h). x gets offsets for
// every descriptor the search measures (each row starts runs of targets,
// and x is the targets too when y is NULL); y only for the limits tried
// after the first, on the scattered pairs that pass the ones before. The
// first limit and `by` read the targets one after the other, and the values
// reported for the pairs kept are read through the marks unless the pairs
// are many.

unsigned bits_of(const bool used[kMeasureCount]) {
  unsigned bits = 0;
  for (int m = 0; m < kMeasureCount; ++m) bits |= used[m] ? measure_bit(m) : 0u;
  return bits;
}

// Reads the descriptors in `read` in full, with offsets for those in
// `offsets`.
void read_set(SEXP set, unsigned read, unsigned offsets, PackedRead& h) {
  read_packed(set, h, read, offsets);
  if (h.set.n > INT_MAX) throw InvalidArgument{"a set of more than 2147483647 signatures"};
}

// The measures a search reads at a row of x (those with limits, or `by`),
// and at scattered targets (those with limits but the first tried).
struct Used {
  bool rows[kMeasureCount] = {};
  bool targets[kMeasureCount] = {};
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

// The sets of a search, read for what it uses.
struct SearchSets {
  PackedRead hx, hy;
  bool has_y = false;
  SearchSets(SEXP x, SEXP y, const Used& used) : has_y(y != R_NilValue) {
    read_set(x, bits_of(used.rows), bits_of(used.rows), hx);
    if (has_y) read_set(y, bits_of(used.rows), bits_of(used.targets), hy);
  }
  const PackedSet* y() const { return has_y ? &hy.set : nullptr; }
  PackedRead* hy_or_null() { return has_y ? &hy : nullptr; }
  const PackedRead& targets() const { return has_y ? hy : hx; }
};

// ---------------------------------------------------------------------------
// Arguments (checked in R first; these checks keep the C++ safe whatever
// reaches it).

Method method_arg(SEXP method) {
  return static_cast<Method>(int_arg(method, 0, 2, "expecting a method 0 to 2"));
}

int64_t max_pairs_arg(SEXP max_pairs) {
  const double most = double_arg(max_pairs, "expecting a number of pairs");
  if (!(most >= 0)) throw InvalidArgument{"expecting a number of pairs"};
  const int64_t n = most >= 9e18 ? INT64_MAX : static_cast<int64_t>(most);
  return n > R_XLEN_T_MAX ? R_XLEN_T_MAX : n;
}

// The rows of a nearest-member search of the rows [from, to): k (as far as
// the targets go) per row. A result that could not be held (more rows than
// an R vector takes, or more bytes, at `row_bytes` a row, than this machine
// has) is refused before anything is made.
R_xlen_t knn_rows(const search::KnnSpec& s, int64_t from, int64_t to, double row_bytes) {
  const int64_t width = search::knn_width(s);
  const int64_t rows = to - from;
  if (width > 0 && rows > R_XLEN_T_MAX / width)
    throw InvalidArgument{"too many neighbours for one R vector"};
  const double bytes = static_cast<double>(rows) * static_cast<double>(width) * row_bytes;
  const double memory = machine_memory();
  if (bytes > memory) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "too many neighbours: %.0f per member gives %.0f rows, about %.1f GB, more than "
                  "this machine's %.1f GB of memory; ask for fewer",
                  static_cast<double>(width),
                  static_cast<double>(rows) * static_cast<double>(width), bytes / 1e9,
                  memory / 1e9);
    throw InvalidArgument(text, InvalidArgument::kTooLarge);
  }
  return static_cast<R_xlen_t>(rows * width);
}

// The bytes of one row of a nearest-member result: i, j and rank, the value
// of `by`, the other measures' values and two names.
double knn_row_bytes(size_t measures) {
  return 3 * sizeof(int) + 8.0 * (1 + measures) + 2 * sizeof(SEXP);
}

// ---------------------------------------------------------------------------
// Results.

// Makes byte descriptor m readable at the members of the pairs (i, j)
// (1-based R integers): through the runs around them, or in full with
// offsets when the pairs are many for its set.
void read_pairs(SearchSets& sets, SEXP i, SEXP j, int m) {
  const R_xlen_t n = XLENGTH(i);
  const int* ip = INTEGER(i);
  const int* jp = INTEGER(j);
  auto read = [&](PackedRead& h, const int* pos) {
    if (n > h.set.n / 4) {
      make_offsets(h, m);
    } else {
      read_members(h, m, n, [pos](int64_t k) { return pos[k] - 1; });
    }
  };
  read(sets.hx, ip);
  read(sets.has_y ? sets.hy : sets.hx, jp);
}

// The values of each measure for the pairs (i, j) (1-based R integers) of
// hx and hy (null: hx). A descriptor without offsets is read through its
// marks, up to 63 additions a member: when the pairs are many for its set,
// its offsets are made first. The values the search kept (kept[m], when it
// holds one a pair) are taken as they are.
SEXP values_of(SearchSets& sets, SEXP i, SEXP j, const std::vector<int>& measures, int threads,
               CallPoll& poll, ProtectScope& scope, int by = -1, SEXP by_values = R_NilValue,
               const std::vector<double>* kept = nullptr) {
  const R_xlen_t n = XLENGTH(i);
  PackedRead* hy = sets.hy_or_null();
  SEXP out = alloc(VECSXP, static_cast<R_xlen_t>(measures.size()), scope);
  for (size_t k = 0; k < measures.size(); ++k) {
    if (measures[k] == by) {
      SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k), by_values);
      continue;
    }
    if (kept != nullptr && !kept[measures[k]].empty() &&
        kept[measures[k]].size() == static_cast<size_t>(n)) {
      SEXP v = alloc(REALSXP, n, scope);
      SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k), v);
      std::copy(kept[measures[k]].begin(), kept[measures[k]].end(), REAL(v));
      continue;
    }
    if (is_byte_descriptor(measures[k])) read_pairs(sets, i, j, measures[k]);
    SEXP v = alloc(REALSXP, n, scope);
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k), v);
    check(search::pair_values(sets.hx.set, sets.y(), INTEGER(i), INTEGER(j), 1, n, measures[k],
                              REAL(v), threads, poll.poller),
          poll);
  }
  return out;
}

// The names of the members of a set at the 1-based positions `pos`, NA
// for a set without names.
SEXP names_at(const PackedRead& h, SEXP pos, ProtectScope& scope) {
  const int* p = INTEGER(pos);
  return strings_at(
      h.names, XLENGTH(pos), [p](R_xlen_t k) { return p[k] - 1; }, scope);
}

// ---------------------------------------------------------------------------

SEXP near_duplicates(SEXP x, SEXP y, SEXP rows, SEXP limits, SEXP measures, SEXP threads,
                     SEXP method, SEXP max_pairs, SEXP progress) {
  search::JoinSpec s;
  s.limits = limits_arg(limits);
  const std::vector<int> ms = measures_arg(measures, 0);
  SearchSets sets(x, y, Used(&s.limits, -1));
  s.x = &sets.hx.set;
  s.y = sets.y();
  rows_arg(rows, sets.hx.set.n, s.row_from, s.row_to);
  s.threads = threads_arg(threads);
  s.method = method_arg(method);
  s.max_pairs = max_pairs_arg(max_pairs);
  s.keep_values = true;

  search::JoinResult res;
  CallPoll poll;
  poll.state.progress = progress_arg(progress);
  const Status st = search::join(s, poll.poller, res);
  check(st, poll);
  ProtectScope scope;
  if (st == Status::kTooMany) {
    SEXP out = named_list({"too_many"}, scope);
    SET_VECTOR_ELT(out, 0, scalar_real(static_cast<double>(res.found), scope));
    return out;
  }
  const R_xlen_t n = static_cast<R_xlen_t>(res.pairs.size());
  SEXP out = named_list({"i", "j", "values", "index", "x", "y"}, scope);
  SEXP iv = alloc(INTSXP, n, scope);
  SET_VECTOR_ELT(out, 0, iv);
  SEXP jv = alloc(INTSXP, n, scope);
  SET_VECTOR_ELT(out, 1, jv);
  int* ip = INTEGER(iv);
  int* jp = INTEGER(jv);
  for (R_xlen_t p = 0; p < n; ++p) {
    ip[p] = res.pairs[static_cast<size_t>(p)].i + 1;
    jp[p] = res.pairs[static_cast<size_t>(p)].j + 1;
  }
  std::vector<search::Pair>().swap(res.pairs);
  SET_VECTOR_ELT(out, 2,
                 values_of(sets, iv, jv, ms, s.threads, poll, scope, -1, R_NilValue, res.values));
  SET_VECTOR_ELT(out, 3, scalar_lgl(res.used_index, scope));
  SET_VECTOR_ELT(out, 4, names_at(sets.hx, iv, scope));
  SET_VECTOR_ELT(out, 5, names_at(sets.targets(), jv, scope));
  return out;
}

SEXP nearest(SEXP x, SEXP y, SEXP rows, SEXP k, SEXP by, SEXP measures, SEXP threads, SEXP method) {
  search::KnnSpec s;
  s.k = k_arg(k, false);
  s.by = int_arg(by, 0, kMeasureCount - 1, "expecting a measure 0 to 3");
  const std::vector<int> ms = measures_arg(measures, 0);
  SearchSets sets(x, y, Used(nullptr, s.by));
  s.x = &sets.hx.set;
  s.y = sets.y();
  rows_arg(rows, sets.hx.set.n, s.row_from, s.row_to);
  s.threads = threads_arg(threads);
  s.method = method_arg(method);
  const int64_t width = search::knn_width(s);
  const R_xlen_t n = knn_rows(s, s.row_from, s.row_to, knn_row_bytes(ms.size()));

  ProtectScope scope;
  SEXP out = named_list({"i", "j", "rank", "values", "x", "y"}, scope);
  SEXP iv = alloc(INTSXP, n, scope);
  SET_VECTOR_ELT(out, 0, iv);
  SEXP jv = alloc(INTSXP, n, scope);
  SET_VECTOR_ELT(out, 1, jv);
  SEXP rv = alloc(INTSXP, n, scope);
  SET_VECTOR_ELT(out, 2, rv);
  SEXP byv = alloc(REALSXP, n, scope);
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
  SET_VECTOR_ELT(out, 3, values_of(sets, iv, jv, ms, s.threads, poll, scope, s.by, byv));
  SET_VECTOR_ELT(out, 4, names_at(sets.hx, iv, scope));
  SET_VECTOR_ELT(out, 5, names_at(sets.targets(), jv, scope));
  return out;
}

SEXP labels(SEXP x, SEXP rows, SEXP limits, SEXP threads, SEXP method, SEXP progress) {
  search::JoinSpec s;
  s.limits = limits_arg(limits);
  SearchSets sets(x, R_NilValue, Used(&s.limits, -1));
  s.x = &sets.hx.set;
  rows_arg(rows, sets.hx.set.n, s.row_from, s.row_to);
  s.threads = threads_arg(threads);
  s.method = method_arg(method);
  std::vector<int32_t> label;
  CallPoll poll;
  poll.state.progress = progress_arg(progress);
  check(search::components(s, poll.poller, label), poll);
  ProtectScope scope;
  SEXP out = alloc(INTSXP, static_cast<R_xlen_t>(label.size()), scope);
  for (size_t i = 0; i < label.size(); ++i) INTEGER(out)[i] = label[i] + 1;
  return out;
}

// 1-based labels, each at most its own position and its own label's label,
// as 0-based ones.
std::vector<int32_t> labels_arg(SEXP base) {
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
  return label;
}

SEXP union_labels(SEXP base, SEXP from, SEXP to) {
  if (TYPEOF(base) != INTSXP || TYPEOF(from) != INTSXP || TYPEOF(to) != INTSXP ||
      XLENGTH(from) != XLENGTH(to)) {
    throw InvalidArgument{"expecting integer labels and edges"};
  }
  std::vector<int32_t> label = labels_arg(base);
  const R_xlen_t n = XLENGTH(base);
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
  SEXP out = alloc(INTSXP, n, scope);
  for (R_xlen_t i = 0; i < n; ++i) INTEGER(out)[i] = label[static_cast<size_t>(i)] + 1;
  return out;
}

// c(estimated seconds on one thread, whether the index is used).
SEXP cost(SEXP x, SEXP y, SEXP rows, SEXP limits, SEXP k, SEXP by, SEXP method) {
  // The cost depends on the mean lengths of the descriptors, which the
  // first and last runs of their offsets give.
  PackedRead hx, hy;
  read_set(x, 0u, 0u, hx);
  if (y != R_NilValue) read_set(y, 0u, 0u, hy);
  for (int m = 0; m < kMeasureCount; ++m) {
    if (!is_byte_descriptor(m)) continue;
    read_ends(hx, m);
    if (y != R_NilValue) read_ends(hy, m);
  }
  int64_t from, to;
  rows_arg(rows, hx.set.n, from, to);
  double ns = 0;
  bool index = false;
  const PackedSet* ys = y != R_NilValue ? &hy.set : nullptr;
  if (limits != R_NilValue) {
    search::JoinSpec s;
    s.x = &hx.set;
    s.y = ys;
    s.row_from = from;
    s.row_to = to;
    s.limits = limits_arg(limits);
    s.method = method_arg(method);
    ns = search::join_cost(s, &index);
  } else {
    search::KnnSpec s;
    s.x = &hx.set;
    s.y = ys;
    s.row_from = from;
    s.row_to = to;
    s.k = k_arg(k, true);
    s.by = int_arg(by, 0, kMeasureCount - 1, "expecting a measure 0 to 3");
    s.method = method_arg(method);
    // The whole search's result, at the least a row can take, is refused
    // here, before any of it is made.
    knn_rows(s, from, to, knn_row_bytes(0));
    ns = search::knn_cost(s, &index);
  }
  ProtectScope scope;
  SEXP out = alloc(REALSXP, 2, scope);
  REAL(out)[0] = ns * 1e-9;
  REAL(out)[1] = index ? 1 : 0;
  return out;
}

}  // namespace
}  // namespace ferrolune

using ferrolune::entry;

// The pairs of x[rows] and y (y NULL: i < j within x) within `limits`
// (four doubles, NA for none): list(i, j, values, index, x, y), x and y the
// members' names (NA without names), or list(too_many = pairs found) when
// more than `max_pairs` were kept. `rows` NULL: every row of x. `progress`:
// NULL, or an R function the join calls with the share of its work done.
extern "C" PH_EXPORT SEXP FerroluneNearDuplicates(SEXP x, SEXP y, SEXP rows, SEXP limits,
                                                  SEXP measures, SEXP threads, SEXP method,
                                                  SEXP max_pairs, SEXP progress) {
  return entry([&] {
    return ferrolune::near_duplicates(x, y, rows, limits, measures, threads, method, max_pairs,
                                      progress);
  });
}

// The k nearest members of y (y NULL: the others of x) for each of x[rows]
// by measure `by`: list(i, j, rank, values, x, y), x and y the members'
// names (NA without names). `rows` NULL: every row of x.
extern "C" PH_EXPORT SEXP FerroluneNearestVideos(SEXP x, SEXP y, SEXP rows, SEXP k, SEXP by,
                                                 SEXP measures, SEXP threads, SEXP method) {
  return entry([&] { return ferrolune::nearest(x, y, rows, k, by, measures, threads, method); });
}

// For each member of x, the smallest (1-based) member connected to it by
// the pairs within `limits` whose first member is in `rows`.
extern "C" PH_EXPORT SEXP FerroluneDuplicateLabels(SEXP x, SEXP rows, SEXP limits, SEXP threads,
                                                   SEXP method, SEXP progress) {
  return entry([&] { return ferrolune::labels(x, rows, limits, threads, method, progress); });
}

// Labels (as FerroluneDuplicateLabels gives) merged with the edges
// (from[e], to[e]).
extern "C" PH_EXPORT SEXP FerroluneUnionLabels(SEXP base, SEXP from, SEXP to) {
  return entry([&] { return ferrolune::union_labels(base, from, to); });
}

// Whether the environment variable `name` (one string) is set and not
// empty: what a search asks on every call to learn there is no future plan
// (R's Sys.getenv() costs a microsecond of the few tens an upload takes).
extern "C" PH_EXPORT SEXP FerroluneEnvSet(SEXP name) {
  return entry([&] {
    if (TYPEOF(name) != STRSXP || XLENGTH(name) != 1 || STRING_ELT(name, 0) == NA_STRING)
      throw ferrolune::InvalidArgument{"expecting a variable's name"};
    const char* v = std::getenv(CHAR(STRING_ELT(name, 0)));
    ferrolune::ProtectScope scope;
    return ferrolune::scalar_lgl(v != nullptr && v[0] != '\0', scope);
  });
}

// The estimated cost of a search: c(seconds on one thread, index used).
// `limits` NULL asks about a nearest-member search.
extern "C" PH_EXPORT SEXP FerroluneSearchCost(SEXP x, SEXP y, SEXP rows, SEXP limits, SEXP k,
                                              SEXP by, SEXP method) {
  return entry([&] { return ferrolune::cost(x, y, rows, limits, k, by, method); });
}
