// The values a search computes, pair by pair or a tile at a time, and their
// estimated cost. Every floating-point value here comes from measures.cpp
// or the kernels; nothing is summed here.
#include <algorithm>
#include <cmath>

#include "core/fp_estimates.h"
#include "core/hexhash.h"
#include "core/kernels/kernels.h"
#include "core/measures.h"
#include "core/search/internal.h"

namespace ferrolune {
namespace search {

// Any m other than the three cases above it lands in the hstrada branch, so callers must pass a
// valid measure. Integer distances are widened to double so that all four measures share one
// result type.
double measure_value(int m, const PackedSet& a, int64_t i, const PackedSet& b, int64_t j) {
  switch (m) {
    case kDct:
      return static_cast<double>(bit_distance(a.dct_value(i), b.dct_value(j)));
    case kMw:
      return mw_distance(a.mw.at(i), a.mw.length(i), b.mw.at(j), b.mw.length(j));
    case kRd:
      return rd_distance(a.rd.at(i), a.rd.length(i), b.rd.at(j), b.rd.length(j));
    default:
      return static_cast<double>(hstrada_distance(a.hstrada.at(i), a.hstrada.length(i),
                                                  b.hstrada.at(j), b.hstrada.length(j)));
  }
}

// The largest whole distance that a limit admits: 5.7 gives 5, and a negative limit or NaN gives
// -1, below every distance.
int dct_radius(double limit) {
  if (!(limit >= 0)) return -1;
  // Tested before the cast, because converting infinity or a huge double to int is undefined.
  if (limit >= 64) return 64;
  return static_cast<int>(std::floor(limit));
}

// Wraps the sets in one-piece views that live until the inner call returns. A null y stays null
// and means that both members of a pair come from x.
Status pair_values(const PackedSet& x, const PackedSet* y, const int32_t* i, const int32_t* j,
                   int base, int64_t n, int m, double* out, int threads, const Poller& poll) {
  const View xv(x);
  if (y == nullptr) return pair_values(xv, nullptr, i, j, base, n, m, out, threads, poll);
  const View yv(*y);
  return pair_values(xv, &yv, i, j, base, n, m, out, threads, poll);
}

// Entries of i and j count from base, which is subtracted before lookup, and out[p] receives the
// value of pair p. On kInterrupted some of out may be unwritten.
Status pair_values(const View& x_in, const View* y_in, const int32_t* i, const int32_t* j, int base,
                   int64_t n, int m, double* out, int threads, const Poller& poll) {
  // Many pairs read the column at scattered members: through offsets.
  detail::WithOffsets xo, yo;
  const View* xp = &x_in;
  const View* yp = y_in;
  if (is_byte_descriptor(m) && n >= 4096) {
    bool cols[kMeasureCount] = {false, false, false, false};
    cols[m] = true;
    // Passing n as the number of reads lets of() skip the offsets when the pairs are few beside
    // the view. xo and yo are declared outside this block because the views they return must
    // outlive the parallel run.
    xp = &xo.of(x_in, cols, static_cast<double>(n));
    if (y_in != nullptr) yp = &yo.of(*y_in, cols, static_cast<double>(n));
  }
  const View& x = *xp;
  const View* y = yp;
  const View& t = y ? *y : x;
  // Pairs per task, sized so that a task takes roughly kPieceNs, but at least 64 so that costly
  // measures do not make tiny tasks.
  const int64_t per =
      std::max<int64_t>(64, static_cast<int64_t>(detail::kPieceNs / detail::pair_cost(m, t)));
  // With one piece on each side a position is already the member number, so the search for its
  // piece is skipped.
  const bool one = x.count() == 1 && t.count() == 1;
  auto work = [&](int64_t c) {
    const int64_t p0 = c * per, p1 = std::min(n, p0 + per);
    if (one) {
      const PackedSet &a = *x.piece(0).set, &b = *t.piece(0).set;
      for (int64_t p = p0; p < p1; ++p) out[p] = measure_value(m, a, i[p] - base, b, j[p] - base);
      return;
    }
    for (int64_t p = p0; p < p1; ++p) {
      int64_t a, b;
      const PackedSet& xs = *x.piece(x.locate(i[p] - base, &a)).set;
      const PackedSet& ts = *t.piece(t.locate(j[p] - base, &b)).set;
      out[p] = measure_value(m, xs, a, ts, b);
    }
  };
  const int use = detail::threads_for(static_cast<double>(n) * detail::pair_cost(m, t), threads);
  // Rounds up so the tail gets its own task: 130 pairs at 64 each make 3 tasks, the last with 2.
  // Tasks write separate ranges of out and need no lock.
  return detail::run_parallel((n + per - 1) / per, use, work, poll) ? Status::kDone
                                                                    : Status::kInterrupted;
}

namespace detail {

namespace {

// Takes the bytes between the first start and the end of the last member, without visiting the
// members. An empty or unreadable column counts as length 0.
double mean_length(const ByteColumn& c, int64_t n) {
  if (n <= 0 || !c.readable()) return 0;
  return static_cast<double>(c.start(n) - c.start(0)) / static_cast<double>(n);
}

// Nanoseconds of a measure over descriptors of these lengths: rd is a
// product per byte and shift (about 0.5 ns each), mw and hstrada a pass.
double cost_of(int m, double a_len, double b_len) {
  switch (m) {
    case kDct:
      return 0.4;
    case kMw:
      return 1.5 + 0.06 * b_len;
    case kHstrada:
      return 1.5 + 0.1 * b_len;
    default:
      // The only case that uses a_len: two descriptors of 40 bytes cost 20 + 0.5 * 40 * 40 = 820.
      return 20.0 + 0.5 * a_len * b_len;
  }
}

}  // namespace

// Averages over all pieces weighted by members: 100 of mean length 10 and 300 of mean length 30
// give 25. That mean stands for both sides of the pair.
double pair_cost(int m, const View& t) {
  double len = 0;
  if (m != kDct && t.size() > 0) {
    for (const Piece& p : t.pieces()) {
      const ByteColumn& c = p.set->column(m);
      len += mean_length(c, p.set->n) * static_cast<double>(p.set->n);
    }
    len /= static_cast<double>(t.size());
  }
  return cost_of(m, len, len);
}

double pair_work(int m, const PackedSet& q, int64_t i, const PackedSet& t, int64_t j) {
  switch (m) {
    case kDct:
      return cost_of(m, 0, 0);
    case kMw:
      return cost_of(m, 0, t.mw.length(j));
    case kHstrada:
      return cost_of(m, 0, t.hstrada.length(j));
    default:
      return cost_of(m, q.rd.length(i), t.rd.length(j));
  }
}

// Checks the measures from position `from` on and stops at the first one over its limit. The
// failing value is still stored and its work counted, while later entries of values stay
// untouched. values is indexed by place in the order, not by measure.
bool meets_rest(const LimitOrder& order, int from, const PackedSet& q, int64_t i,
                const PackedSet& t, int64_t j, double* work, double* values) {
  for (int c = from; c < order.n; ++c) {
    // A measure of one pair also costs the call and finding its bytes.
    *work += 10.0 + pair_work(order.m[c], q, i, t, j);
    const double v = measure_value(order.m[c], q, i, t, j);
    if (values != nullptr) values[c] = v;
    if (!within(v, order.limit[c])) return false;
  }
  return true;
}

// One query member against targets j0 to j1 - 1, with the value of target j at out[j - j0].
void measure_tile(int m, const PackedSet& q, int64_t i, const PackedSet& t, int64_t j0, int64_t j1,
                  double* out) {
  switch (m) {
    case kDct:
      kernels::active_kernels().dct_loop(q.dct_value(i), t.dct, j0, j1, out, 1);
      return;
    case kMw:
      kernels::active_kernels().mw_loop(q.mw.at(i), q.mw.length(i), t.mw, j0, j1, out, 1);
      return;
    default: {
      // As measure_value(), the targets' bytes taken one after the other.
      const ByteColumn& qc = m == kRd ? q.rd : q.hstrada;
      const ByteColumn& tc = m == kRd ? t.rd : t.hstrada;
      const unsigned char* a = qc.at(i);
      const int a_len = qc.length(i);
      for_each_member(tc, j0, j1, [&](int64_t j, const unsigned char* b, int b_len) {
        out[j - j0] = m == kRd ? rd_distance(a, a_len, b, b_len)
                               : static_cast<double>(hstrada_distance(a, a_len, b, b_len));
      });
    }
  }
}

std::vector<uint64_t> codes_of(const PackedSet& s) {
  std::vector<uint64_t> codes(static_cast<size_t>(s.n));
  for (int64_t i = 0; i < s.n; ++i) codes[static_cast<size_t>(i)] = s.dct_value(i);
  return codes;
}

// The result refers to this object's own view, so it is valid only while the object lives and
// until the next call of of().
const View& WithOffsets::of(const View& v, const bool measures[kMeasureCount], double reads) {
  view_ = v;  // a copy: v may be gone before the view is read
  // Building offsets walks every member, so it is skipped when reads are under a tenth of the
  // view: 1,000 reads of 20,000 members leave it as is. A negative reads always goes on to build.
  if (reads >= 0 && 10 * reads < static_cast<double>(v.size())) return view_;
  for (int p = 0; p < v.count(); ++p) {
    const PackedSet& set = *v.piece(p).set;
    std::unique_ptr<PackedSet> copy;
    for (int m : {kMw, kRd, kHstrada}) {
      const ByteColumn& c = set.column(m);
      if (!measures[m] || c.offsets != nullptr || !c.readable() || set.n == 0) continue;
      // Made only when a first column needs offsets, then shared by the set's other columns. The
      // caller's set is not changed.
      if (!copy) copy.reset(new PackedSet(set));
      // One entry more than members, so that member i spans at[i] to at[i + 1]: lengths 3, 0, 5
      // from start 0 give 0, 3, 3, 8.
      std::vector<int64_t> at(static_cast<size_t>(set.n) + 1);
      at[0] = c.start(0);
      for (int64_t i = 0; i < set.n; ++i)
        at[static_cast<size_t>(i) + 1] = at[static_cast<size_t>(i)] + c.lengths[i];
      copy->column(m).offsets = at.data();
      // Moving a vector hands over its buffer, so the pointer stored in the copy just above stays
      // valid.
      offsets_.push_back(std::move(at));
    }
    if (copy) {
      view_.replace_set(p, *copy);
      sets_.push_back(std::move(copy));
    }
  }
  return view_;
}

bool all_indexed(const View& v) {
  for (const Piece& p : v.pieces())
    if (p.index == nullptr && p.set->n > 0) return false;
  return true;
}

// Leaves one index per piece in parts_, either the piece's own or one built here. After a false
// return some blocks may be unbuilt, so the indexes must not be searched.
bool PieceIndexes::prepare(const View& v, int blocks, int threads, const Poller& poll) {
  parts_.assign(static_cast<size_t>(v.count()), nullptr);
  std::vector<DctIndex*> building;
  for (int p = 0; p < v.count(); ++p) {
    const Piece& piece = v.piece(p);
    if (piece.index != nullptr) {
      parts_[static_cast<size_t>(p)] = piece.index;
      continue;
    }
    codes_.push_back(codes_of(*piece.set));
    own_.push_back(std::unique_ptr<DctIndex>(new DctIndex));
    own_.back()->prepare(codes_.back().data(), piece.set->n, blocks);
    building.push_back(own_.back().get());
    parts_[static_cast<size_t>(p)] = own_.back().get();
  }
  // Also keeps building[0] below from reading an empty vector.
  if (building.empty()) return true;
  const int m = building[0]->blocks();
  double cost = 0;
  for (const DctIndex* index : building) cost += DctIndex::build_cost(index->size(), m);
  // Numbers the blocks of all indexes in one run, so threads are shared across pieces: with m =
  // 16, task 35 is block 3 of index 2. This relies on every index having m blocks.
  auto build = [&](int64_t c) { building[static_cast<size_t>(c / m)]->build_block(c % m); };
  return run_parallel(static_cast<int64_t>(building.size()) * m, threads_for(cost, threads), build,
                      poll);
}

}  // namespace detail
}  // namespace search
}  // namespace ferrolune
