// The byte-measure kernels beside the plain loops they replace (the
// reference loops the tests check against), in one run.
//
//   kernels_bench OUT.md [google-benchmark flags]
//
// Prints Google Benchmark's usual table and writes OUT.md: the median time of
// each pair, the ratio and whether it meets its target. Before timing
// anything it checks that each kernel gives the plain loop's result, bit for
// bit, on the benchmark's own inputs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/fp_contract.h"
#include "core/kernels/kernels.h"
#include "core/measures.h"
#include "oracle/reference.h"
#include "ph_bytehash.h"
#include "ph_hexhash.h"

// The scan floors of bench/floor.c (plain C).
extern "C" {
// Nonzero when the CPU and system can run the VPOPCNTQ loop. Both users here, kernels_agree() and
// main(), ask this before that loop is called or registered, since its instructions trap on a CPU
// without them.
int ferrolune_floor_has_vpopcntq(void);
// Writes the 0-based index of each code that differs from q in at most radius bits, in ascending
// order, and returns how many it wrote. There is no capacity argument, so hits needs room for n
// entries in case every code matches.
size_t ferrolune_floor_scan_popcnt(const uint64_t* codes, size_t n, uint64_t q, int radius,
                                   int64_t* hits);
// Same contract and same order of hits as the POPCNT loop. It takes eight codes per step and
// finishes the last n % 8 with a scalar loop, so n need not be a multiple of 8 nor codes be
// 64-byte aligned.
size_t ferrolune_floor_scan_vpopcntq(const uint64_t* codes, size_t n, uint64_t q, int radius,
                                     int64_t* hits);
}

namespace {

using Bytes = std::vector<unsigned char>;

// The standard fixes the sequence of std::mt19937, so a given n and seed give the same bytes in
// each run. That is what lets kernels_agree() check the very inputs that are timed later. The cast
// keeps the low byte of each draw.
Bytes random_bytes(int n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes v(static_cast<size_t>(n));
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

// Two byte strings of equal length whose contents depend on n alone. The seeds 1 + n and 7 * n
// differ for every whole n (41 and 280 for n = 40), so a and b come from different streams.
struct Pair {
  Bytes a, b;
  explicit Pair(int n)
      : a(random_bytes(n, 1u + static_cast<unsigned>(n))),
        b(random_bytes(n, 7u * static_cast<unsigned>(n))) {}
};

// The size given by Arg() at registration, narrowed to the int that the kernels take as a length.
int arg(const benchmark::State& st) { return static_cast<int>(st.range(0)); }

// --- cross-correlation ------------------------------------------------------

void BM_crosscorr_plain(benchmark::State& st) {
  // The inputs are built before the loop over st, so their construction is not timed. The other
  // benchmarks here set up their data the same way.
  Pair p(arg(st));
  for (auto _ : st) benchmark::DoNotOptimize(ref::crosscorr_peak(p.a.data(), p.b.data(), arg(st)));
}
// Times the public entry point, so the cost of ph_crosscorr around the kernel counts too; the
// BM_crosscorr_<table> rows time the bare kernel.
void BM_crosscorr_fast(benchmark::State& st) {
  Pair p(arg(st));
  // The digests borrow the vectors of p, which therefore has to outlive the timed loop.
  ph_digest x{nullptr, p.a.data(), arg(st)}, y{nullptr, p.b.data(), arg(st)};
  double peak = 0.0;
  for (auto _ : st) {
    // The function has two results, its return value and the peak it writes by reference. Both are
    // handed to DoNotOptimize so that the compiler cannot drop the work behind either.
    benchmark::DoNotOptimize(ph_crosscorr(x, y, peak, 0.0));
    benchmark::DoNotOptimize(peak);
  }
}
// The argument becomes part of the benchmark's name, as in BM_crosscorr_plain/40, and the report
// looks medians up by that exact string. Change a size here and the keys in write_report() and
// write_tables() and the sizes in kernels_agree() have to follow.
BENCHMARK(BM_crosscorr_plain)->Arg(40)->Arg(256)->Arg(4096);
BENCHMARK(BM_crosscorr_fast)->Arg(40)->Arg(256)->Arg(4096);

// --- bit distance -------------------------------------------------------------

void BM_hamming_plain(benchmark::State& st) {
  Pair p(arg(st));
  for (auto _ : st) {
    benchmark::DoNotOptimize(ref::hammingdistance2(p.a.data(), arg(st), p.b.data(), arg(st)));
  }
}
// Both hamming benchmarks include the final scaling to a fraction, so the ratio compares whole
// calls and not just the bit counts.
void BM_hamming_fast(benchmark::State& st) {
  Pair p(arg(st));
  for (auto _ : st) {
    benchmark::DoNotOptimize(ph_hammingdistance2(p.a.data(), arg(st), p.b.data(), arg(st)));
  }
}
BENCHMARK(BM_hamming_plain)->Arg(72)->Arg(4096);
BENCHMARK(BM_hamming_fast)->Arg(72)->Arg(4096);

// --- sum of absolute differences --------------------------------------------

void BM_sad_plain(benchmark::State& st) {
  Pair p(arg(st));
  for (auto _ : st) benchmark::DoNotOptimize(ref::abs_diff_sum(p.a.data(), p.b.data(), arg(st)));
}
// Goes through hstrada_distance, the function callers use, while the plain side is the bare sum.
// The ratio in the report therefore charges the wrapper's cost to the fast side.
void BM_sad_fast(benchmark::State& st) {
  Pair p(arg(st));
  for (auto _ : st) {
    benchmark::DoNotOptimize(ferrolune::hstrada_distance(p.a.data(), arg(st), p.b.data(), arg(st)));
  }
}
BENCHMARK(BM_sad_plain)->Arg(128)->Arg(4096);
BENCHMARK(BM_sad_fast)->Arg(128)->Arg(4096);

// --- one pair of typical signatures, measure by measure -----------------------

struct Typical {
  Pair mw{72}, rd{40}, hstrada{128};
  // The two codes differ in 32 of their 64 bits.
  uint64_t dct_a = 0x0123456789abcdefULL, dct_b = 0x0f1e2d3c4b5a6978ULL;
  // Gives the a side of every measure when first is true and the b side otherwise. The view is
  // filled with pointers into this object's vectors, so the Typical has to stay alive while the
  // view is used.
  ferrolune::SignatureView view(bool first) const {
    const Pair* m = &mw;
    const Pair* r = &rd;
    const Pair* h = &hstrada;
    const Bytes& mb = first ? m->a : m->b;
    const Bytes& rb = first ? r->a : r->b;
    const Bytes& hb = first ? h->a : h->b;
    // The lengths repeat the sizes the three pairs are built with above; change them together, or
    // a kernel would read past a vector's end.
    return {first ? dct_a : dct_b, mb.data(), 72, rb.data(), 40, hb.data(), 128};
  }
};

void BM_pair_dct(benchmark::State& st) {
  Typical t;
  for (auto _ : st) benchmark::DoNotOptimize(ph_hamming_distance_64bit(t.dct_a, t.dct_b));
}
void BM_pair_mw72(benchmark::State& st) {
  Typical t;
  for (auto _ : st)
    benchmark::DoNotOptimize(ferrolune::mw_distance(t.mw.a.data(), 72, t.mw.b.data(), 72));
}
void BM_pair_rd40(benchmark::State& st) {
  Typical t;
  for (auto _ : st)
    benchmark::DoNotOptimize(ferrolune::rd_distance(t.rd.a.data(), 40, t.rd.b.data(), 40));
}
void BM_pair_hstrada128(benchmark::State& st) {
  Typical t;
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        ferrolune::hstrada_distance(t.hstrada.a.data(), 128, t.hstrada.b.data(), 128));
  }
}
// The views are made once outside the loop, so what is timed is the five distances and not the
// gathering of pointers.
void BM_pair_distance_vector(benchmark::State& st) {
  Typical t;
  const ferrolune::SignatureView a = t.view(true), b = t.view(false);
  double out[5];
  for (auto _ : st) {
    ferrolune::distance_vector(a, b, out);
    benchmark::DoNotOptimize(out);
  }
}
// Registered without Arg(), so these names carry no "/n" suffix and the report looks them up bare.
BENCHMARK(BM_pair_dct);
BENCHMARK(BM_pair_mw72);
BENCHMARK(BM_pair_rd40);
BENCHMARK(BM_pair_hstrada128);
BENCHMARK(BM_pair_distance_vector);

// --- every kernel table this CPU runs, kernel by kernel ------------------------
//
// Registered at start (the tables are known only then) as
// BM_<kernel>_<table>/<n>; the report puts them side by side.

const char* const kTableKernels[] = {"crosscorr", "hamming", "sad", "scan"};

// One million dct codes: random, and every 1000th a near copy (at most 8
// bits away) of the query.
struct Codes {
  std::vector<uint64_t> values;
  // The same codes as values, 8 bytes each with the least significant first: the form dct_within
  // takes, while the plain loop and the floors read values.
  Bytes bytes;
  uint64_t q = 0x0123456789abcdefULL;
  static constexpr int kRadius = 8;
  // Members are initialised in the order they are declared, so values has to stay declared before
  // bytes, whose size is computed from it.
  Codes() : values(1000000), bytes(8 * values.size()) {
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < values.size(); ++i) {
      uint64_t v = rng();
      if (i % 1000 == 0) {
        v = q;
        // The number of flips cycles through 0 to 8: i = 5000 gets 5, i = 8000 gets 8 and i = 9000
        // gets none, an exact copy. A bit drawn twice flips back, so a copy may end up nearer than
        // its count but never farther than 8. All 1000 copies are thus hits at kRadius.
        for (int b = 0; b < static_cast<int>(i / 1000 % 9); ++b) v ^= uint64_t{1} << (rng() % 64);
      }
      values[i] = v;
      // Shifting fixes the byte order by value, whatever the byte order of the machine.
      for (int b = 0; b < 8; ++b) bytes[8 * i + b] = static_cast<unsigned char>(v >> (8 * b));
    }
  }
};
// Built on the first call and shared from then on, so that every scan searches the same codes.
// kernels_agree() makes that first call, before any timing.
const Codes& codes() {
  static const Codes c;
  return c;
}

// Adds one benchmark per kernel and table. It has to run before RunSpecifiedBenchmarks(), and the
// names it forms are the keys that write_tables() and write_scan() put together again.
void register_table_rows() {
  using ferrolune::kernels::KernelTable;
  // The lambdas below capture the pointer k by value and run long after this loop has ended, so
  // the tables themselves have to live until the benchmarks have run.
  for (const KernelTable* k : ferrolune::kernels::available_tables()) {
    const std::string t = k->name;
    benchmark::RegisterBenchmark(
        ("BM_crosscorr_" + t).c_str(),
        [k](benchmark::State& st) {
          Pair p(arg(st));
          for (auto _ : st)
            benchmark::DoNotOptimize(k->crosscorr_peak(p.a.data(), p.b.data(), arg(st)));
        })
        ->Arg(40)
        ->Arg(256)
        ->Arg(4096);
    benchmark::RegisterBenchmark(
        ("BM_hamming_" + t).c_str(),
        [k](benchmark::State& st) {
          Pair p(arg(st));
          for (auto _ : st)
            benchmark::DoNotOptimize(k->differing_bits(p.a.data(), p.b.data(), arg(st)));
        })
        ->Arg(72)
        ->Arg(4096);
    benchmark::RegisterBenchmark(
        ("BM_sad_" + t).c_str(),
        [k](benchmark::State& st) {
          Pair p(arg(st));
          for (auto _ : st)
            benchmark::DoNotOptimize(k->abs_diff_sum(p.a.data(), p.b.data(), arg(st)));
        })
        ->Arg(128)
        ->Arg(4096);
    // The argument 1000000 is not read by the body, which takes its size from codes(). It is there
    // to give the name the suffix the report expects, and has to match the number of codes.
    benchmark::RegisterBenchmark(("BM_scan_" + t).c_str(), [k](benchmark::State& st) {
      const Codes& c = codes();
      // Room for every code, the most a scan can report. Positions are int32 here, while the plain
      // loop and the floors write int64.
      std::vector<int32_t> hits(c.values.size());
      const int64_t n = static_cast<int64_t>(c.values.size());
      for (auto _ : st)
        benchmark::DoNotOptimize(
            k->dct_within(c.q, c.bytes.data(), 0, n, Codes::kRadius, hits.data()));
    })->Arg(1000000);
  }
}

// --- the dct scan's floors -------------------------------------------------------
//
// One query within dct <= 8 of 1e6 bare codes: the plain loop of the oracle,
// a plain scalar POPCNT loop and an AVX-512 VPOPCNTQ loop (bench/floor.c).

void BM_scan_plain(benchmark::State& st) {
  const Codes& c = codes();
  std::vector<int64_t> hits(c.values.size());
  for (auto _ : st) {
    // Starting again from 0 lets each pass overwrite the hits of the last one, so the vector is
    // allocated once, outside the timing.
    size_t k = 0;
    for (size_t i = 0; i < c.values.size(); ++i) {
      if (ref::bit_distance(c.q, c.values[i]) <= Codes::kRadius)
        hits[k++] = static_cast<int64_t>(i);
    }
    benchmark::DoNotOptimize(k);
  }
}
void BM_scan_floor_popcnt(benchmark::State& st) {
  const Codes& c = codes();
  std::vector<int64_t> hits(c.values.size());
  for (auto _ : st) {
    benchmark::DoNotOptimize(ferrolune_floor_scan_popcnt(c.values.data(), c.values.size(), c.q,
                                                         Codes::kRadius, hits.data()));
  }
}
// Left out of the BENCHMARK lines below: main() registers it only after asking the CPU, because
// running it without VPOPCNTQ would end the program.
void BM_scan_floor_vpopcntq(benchmark::State& st) {
  const Codes& c = codes();
  std::vector<int64_t> hits(c.values.size());
  for (auto _ : st) {
    benchmark::DoNotOptimize(ferrolune_floor_scan_vpopcntq(c.values.data(), c.values.size(), c.q,
                                                           Codes::kRadius, hits.data()));
  }
}
// As with the table scans, the argument serves the name alone; the loops run over c.values.size()
// codes.
BENCHMARK(BM_scan_plain)->Arg(1000000);
BENCHMARK(BM_scan_floor_popcnt)->Arg(1000000);

// --- the no-FMA bound of the widest vector unit ----------------------------------
//
// Twelve independent accumulators, each taking a product and then a sum
// per step, rounded apart (as the cross-correlation's): as many
// multiply-adds per nanosecond as the unit's multipliers and adders give
// without fusing them. For the widest unit of the CPU: AVX-512 (8 lanes)
// where the avx512 table runs, AVX2 (4) where avx2 does, SSE2 (2)
// otherwise.
constexpr int kRateSteps = 4096;
// The function body shared by the three vector widths. Adding a scalar to V{} spreads it over all
// lanes. One call does 12 * lanes * kRateSteps multiply-adds, 393216 with 8 lanes, and
// write_rd_bound() relies on that count. FERROLUNE_KEEP_APART stands between product and sum so
// the two are not fused, and returning the sum of all accumulators keeps the loop from being
// discarded.
#define FERROLUNE_RATE_BODY(V)                                                        \
  V a[12], x[12];                                                                     \
  for (int k = 0; k < 12; ++k) {                                                      \
    a[k] = V{} + 0.0;                                                                 \
    x[k] = V{} + (1.0 + k * 1e-3);                                                    \
  }                                                                                   \
  const V c = V{} + c0;                                                               \
  for (int i = 0; i < kRateSteps; ++i) {                                              \
    _Pragma("GCC unroll 12") for (int k = 0; k < 12; ++k) {                           \
      V p = x[k] * c;                                                                 \
      FERROLUNE_KEEP_APART(p);                                                        \
      a[k] = a[k] + p;                                                                \
    }                                                                                 \
  }                                                                                   \
  V t = V{};                                                                          \
  for (int k = 0; k < 12; ++k) t = t + a[k];                                          \
  double sum = 0.0;                                                                   \
  for (int q = 0; q < static_cast<int>(sizeof(V) / sizeof(double)); ++q) sum += t[q]; \
  return sum;
#pragma GCC push_options
#pragma GCC target("avx512f")
typedef double Rate8 __attribute__((vector_size(64)));
// Compiled for AVX-512 whatever the flags of the rest of the file, so it may be called only where
// the CPU has it; BM_nofma_widest makes that choice. noinline keeps the body in a function of its
// own.
__attribute__((noinline)) double rate8(double c0) { FERROLUNE_RATE_BODY(Rate8) }
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2")
typedef double Rate4 __attribute__((vector_size(32)));
__attribute__((noinline)) double rate4(double c0) { FERROLUNE_RATE_BODY(Rate4) }
#pragma GCC pop_options
typedef double Rate2 __attribute__((vector_size(16)));
__attribute__((noinline)) double rate2(double c0) { FERROLUNE_RATE_BODY(Rate2) }
#undef FERROLUNE_RATE_BODY

// Asks by name whether this CPU runs a table. The tables come from available_tables(), so a yes
// also tells BM_nofma_widest that the matching rate function can run.
bool has_table(const char* name) {
  for (const auto* k : ferrolune::kernels::available_tables()) {
    if (std::strcmp(k->name, name) == 0) return true;
  }
  return false;
}
// Lanes of the widest unit, and its name.
int widest_lanes() { return has_table("avx512") ? 8 : has_table("avx2") ? 4 : 2; }
// Tests the tables in the same order as widest_lanes(), since the report prints name and lane
// count side by side.
const char* widest_name() {
  return has_table("avx512") ? "AVX-512" : has_table("avx2") ? "AVX2" : "SSE2";
}

void BM_nofma_widest(benchmark::State& st) {
  // Looked up once before the loop, so the search through the tables is not part of the measured
  // rate.
  const int lanes = widest_lanes();
  for (auto _ : st) {
    benchmark::DoNotOptimize(lanes == 8 ? rate8(1e-9) : lanes == 4 ? rate4(1e-9) : rate2(1e-9));
  }
}
BENCHMARK(BM_nofma_widest);

// --- checks and the report ----------------------------------------------------

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every table this CPU runs, on the benchmark's own inputs.
bool kernels_agree() {
  // Each check is joined with ok &&, so after the first mismatch the remaining kernels are no
  // longer called and the result stays false.
  bool ok = true;
  for (const ferrolune::kernels::KernelTable* k : ferrolune::kernels::available_tables()) {
    for (int n : {40, 256, 4096}) {
      Pair p(n);
      // Compared as bits and not with ==, so that 0.0 and -0.0 count as different and a NaN with
      // the same bits counts as equal.
      ok = ok && same_bits(k->crosscorr_peak(p.a.data(), p.b.data(), n),
                           ref::crosscorr_peak(p.a.data(), p.b.data(), n));
    }
    for (int n : {72, 4096}) {
      Pair p(n);
      // Takes the table's bit count through mw_distance, which yields the same fraction as the
      // oracle's distance, so the scaling is checked along with the count.
      ok = ok && same_bits(ferrolune::mw_distance(p.a.data(), n, p.b.data(), n, *k),
                           ref::hammingdistance2(p.a.data(), n, p.b.data(), n));
    }
    for (int n : {128, 4096}) {
      Pair p(n);
      ok = ok && k->abs_diff_sum(p.a.data(), p.b.data(), n) ==
                     ref::abs_diff_sum(p.a.data(), p.b.data(), n);
    }
  }
  // The scan: every table and both floors find the same positions.
  {
    const Codes& c = codes();
    const size_t n = c.values.size();
    // got is reused by both floors and has room for n hits, as the loops do not check the
    // capacity.
    std::vector<int64_t> want(n), got(n);
    std::vector<int32_t> got32(n);  // the tables' positions are int32
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
      if (ref::bit_distance(c.q, c.values[i]) <= Codes::kRadius)
        want[count++] = static_cast<int64_t>(i);
    }
    // Cut down to the true hits, so that the comparisons below read exactly count entries of got.
    want.resize(count);
    // The count is compared first: a loop that found fewer hits leaves old entries behind in got,
    // and those must not be taken for its own.
    auto same = [&](size_t k) {
      return k == count && std::equal(want.begin(), want.end(), got.begin());
    };
    // The same test on the 32-bit positions; std::equal widens them to compare with want.
    auto same32 = [&](size_t k) {
      return k == count && std::equal(want.begin(), want.end(), got32.begin());
    };
    for (const ferrolune::kernels::KernelTable* k : ferrolune::kernels::available_tables()) {
      ok = ok &&
           same32(static_cast<size_t>(k->dct_within(c.q, c.bytes.data(), 0, static_cast<int64_t>(n),
                                                    Codes::kRadius, got32.data())));
    }
    ok = ok &&
         same(ferrolune_floor_scan_popcnt(c.values.data(), n, c.q, Codes::kRadius, got.data()));
    if (ferrolune_floor_has_vpopcntq()) {
      ok = ok &&
           same(ferrolune_floor_scan_vpopcntq(c.values.data(), n, c.q, Codes::kRadius, got.data()));
    }
  }
  for (int n : {40, 256, 4096}) {
    Pair p(n);
    ph_digest x{nullptr, p.a.data(), n}, y{nullptr, p.b.data(), n};
    // Starts at -1 and not 0, so that a call which wrote nothing could not pass for a peak of 0.
    double peak = -1.0;
    ph_crosscorr(x, y, peak, 0.0);
    ok = ok && same_bits(peak, ref::crosscorr_peak(p.a.data(), p.b.data(), n));
  }
  return ok;
}

// Collects the median of each benchmark, in nanoseconds, as it is reported.
class MedianCollector : public benchmark::ConsoleReporter {
 public:
  // Keyed by the run's name with its argument but without the aggregate's suffix, as in
  // BM_sad_fast/128. A benchmark that failed or was filtered out has no entry.
  std::map<std::string, double> median_ns;
  void ReportRuns(const std::vector<Run>& reports) override {
    // The base class prints the usual console table; the loop below only collects.
    ConsoleReporter::ReportRuns(reports);
    for (const Run& r : reports) {
      if (r.error_occurred) continue;
      // Repetitions also yield a mean and measures of spread; of the aggregates only the median is
      // wanted.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      // The library gives the time in the unit of the run, so it is scaled to nanoseconds: 2.5 in
      // microseconds becomes 2500. The last case is seconds.
      double ns = r.GetAdjustedCPUTime() * (r.time_unit == benchmark::kNanosecond    ? 1.0
                                            : r.time_unit == benchmark::kMicrosecond ? 1e3
                                            : r.time_unit == benchmark::kMillisecond ? 1e6
                                                                                     : 1e9);
      // A single run (no repetitions) stands for its own median.
      if (r.run_type == Run::RT_Aggregate || median_ns.count(r.run_name.str()) == 0) {
        // A median replaces whatever is stored, while a plain run is kept only if the name has no
        // entry yet. When both are reported, the median therefore wins.
        median_ns[r.run_name.str()] = ns;
      }
    }
  }
};

// One row of the ratio table: its label, the two keys into the medians, and the smallest plain /
// fast ratio that meets the target. An at_least of 0 would mean a row without a target.
struct Target {
  const char* what;
  const char* plain;
  const char* fast;
  double at_least;
};

// Picks the unit from the unrounded value: 1534 gives "1.53 us" and 2.5e6 gives "2.50 ms", while
// 999.96 still prints as "1000.0 ns".
std::string fmt_ns(double ns) {
  char buf[64];
  if (ns >= 1e6)
    std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  else if (ns >= 1e3)
    std::snprintf(buf, sizeof buf, "%.2f us", ns / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.1f ns", ns);
  return buf;
}

// Returns -1 for a name without a median. No time is negative, so callers can test the sign.
double find(const std::map<std::string, double>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? -1.0 : it->second;
}
std::string cell(double ns) { return ns < 0 ? "-" : fmt_ns(ns); }

// Every table's kernels side by side, with the plain loop.
int write_tables(FILE* out, const std::map<std::string, double>& m) {
  const auto tables = ferrolune::kernels::available_tables();
  std::fprintf(
      out,
      "### Every kernel table this CPU runs\n\nMedian time per call of each table's "
      "kernel (the plain loop: the oracle's); the last table is the one dispatched to.\n\n");
  std::fprintf(out, "| kernel | plain loop |");
  for (const auto* k : tables) std::fprintf(out, " %s |", k->name);
  std::fprintf(out, "\n|---|---:|");
  for (size_t i = 0; i < tables.size(); ++i) std::fprintf(out, "---:|");
  std::fprintf(out, "\n");
  // kernel is the middle part of a table row's name and plain the start of the oracle's; n
  // completes both keys.
  const struct {
    const char* what;
    const char* kernel;
    const char* plain;
    int n;
  } rows[] = {{"cross-correlation peak, N = 40", "crosscorr", "BM_crosscorr_plain", 40},
              {"cross-correlation peak, N = 256", "crosscorr", "BM_crosscorr_plain", 256},
              {"cross-correlation peak, N = 4096", "crosscorr", "BM_crosscorr_plain", 4096},
              {"differing bits, 72 bytes", "hamming", "BM_hamming_plain", 72},
              {"differing bits, 4096 bytes", "hamming", "BM_hamming_plain", 4096},
              {"sum of absolute differences, 128 bytes", "sad", "BM_sad_plain", 128},
              {"sum of absolute differences, 4096 bytes", "sad", "BM_sad_plain", 4096},
              {"dct scan within 8, 1e6 codes", "scan", "BM_scan_plain", 1000000}};
  for (const auto& r : rows) {
    std::fprintf(out, "| %s | %s |", r.what,
                 cell(find(m, std::string(r.plain) + "/" + std::to_string(r.n))).c_str());
    for (const auto* k : tables) {
      // Gives, for a table named avx2, "BM_crosscorr_avx2/40", the name register_table_rows()
      // formed. A key that matches nothing shows as "-" in the report, not as an error.
      const std::string key =
          std::string("BM_") + r.kernel + "_" + k->name + "/" + std::to_string(r.n);
      std::fprintf(out, " %s |", cell(find(m, key)).c_str());
    }
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "\n");
  // These rows have no targets, so nothing is added to the caller's count of misses.
  return 0;
}

// The dct scan against its floors.
int write_scan(FILE* out, const std::map<std::string, double>& m) {
  // Negative when the VPOPCNTQ loop was not run; the ratios then stay "-" and no target is judged.
  const double floor = find(m, "BM_scan_floor_vpopcntq/1000000");
  const std::string active = ferrolune::kernels::active_kernels().name;
  std::fprintf(out,
               "### The dct scan against its floors\n\nOne query within dct <= 8 of 1e6 bare "
               "codes (every 1000th a near copy), the positions written out; the floors are plain "
               "C in bench/floor.c. This is the kernel alone: the whole R call "
               "(`near_duplicates()` of one query) is measured in the search step.\n\n");
  std::fprintf(out, "| loop | time | per code | / VPOPCNTQ loop |\n|---|---:|---:|---:|\n");
  const struct {
    std::string what, key;
  } rows[] = {{"plain loop (oracle, one bit at a time)", "BM_scan_plain/1000000"},
              {"plain scalar POPCNT loop", "BM_scan_floor_popcnt/1000000"},
              {"AVX-512 VPOPCNTQ loop, compare mask", "BM_scan_floor_vpopcntq/1000000"},
              {"`dct_within` of the " + active + " table", "BM_scan_" + active + "/1000000"}};
  for (const auto& r : rows) {
    const double ns = find(m, r.key);
    if (ns < 0) continue;
    char ratio[32] = "-";
    if (floor > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", ns / floor);
    // Dividing by 1e6 gives the time per code, since one scan covers a million codes: 500000 ns is
    // 0.500 ns per code.
    std::fprintf(out, "| %s | %s | %.3f ns | %s |\n", r.what.c_str(), fmt_ns(ns).c_str(), ns / 1e6,
                 ratio);
  }
  const double mine = find(m, "BM_scan_" + active + "/1000000");
  int missed = 0;
  if (floor > 0 && mine > 0) {
    // With a floor of 100 us, a scan of 180 us is 1.80x and meets the target, and one of 210 us
    // misses it.
    const bool met = mine <= 2 * floor;
    missed += !met;
    std::fprintf(out,
                 "\nTarget: the dispatched table's scan at most 2x the VPOPCNTQ loop: %.2fx, %s.\n",
                 mine / floor, met ? "met" : "**not met**");
  } else {
    std::fprintf(out, "\nThis CPU has no AVX-512 VPOPCNTQ: no VPOPCNTQ floor.\n");
  }
  std::fprintf(out, "\n");
  return missed;
}

// rd of one 40-byte pair against the bound of the widest unit without FMA.
int write_rd_bound(FILE* out, const std::map<std::string, double>& m) {
  const double rate_ns = find(m, "BM_nofma_widest");
  const double pair_ns = find(m, "BM_pair_rd40");
  // Without both medians, as when a filter left one out, the section is skipped and counts as no
  // miss.
  if (rate_ns <= 0 || pair_ns <= 0) return 0;
  const int lanes = widest_lanes();
  // If one call with 8 lanes took 10000 ns, the rate would be 393216 / 10000 = 39.3 multiply-adds
  // per ns.
  const double rate = 12.0 * lanes * kRateSteps / rate_ns;  // multiply-adds per ns
  // At that rate the 1600 multiply-adds of a pair take 40.7 ns, so a pair of up to 81.4 ns would
  // meet the target.
  const double bound = 40.0 * 40.0 / rate;
  const bool met = pair_ns <= 2 * bound;
  std::fprintf(out, "### rd per pair, 40 x 40, in cache, against the no-FMA bound\n\n");
  std::fprintf(
      out,
      "The bound: the 40 x 40 = 1600 multiply-adds of one pair at the rate of the widest "
      "vector unit without FMA, measured here (%s, %d lanes: twelve independent chains, each "
      "a product rounded on its own, then a sum): %.1f multiply-adds per ns, so %.1f ns a "
      "pair. The pair (`rd_distance`, dispatched table %s) also computes the means, the "
      "deviations, both moments, a square root and a division.\n\n",
      widest_name(), lanes, rate, bound, ferrolune::kernels::active_kernels().name);
  std::fprintf(out, "| what | time per pair | / bound | target | met |\n|---|---:|---:|---|---|\n");
  std::fprintf(out, "| `rd_distance`, 40 bytes | %s | %.2fx | at most 2x | %s |\n\n",
               fmt_ns(pair_ns).c_str(), pair_ns / bound, met ? "yes" : "**no**");
  return met ? 0 : 1;
}

// Writes the sections in order to one open file. The section writers append to it and return their
// own misses, which are added to those of the ratio table.
int write_report(const char* path, const std::map<std::string, double>& m) {
  const Target targets[] = {
      {"`ph_crosscorr`, N = 40", "BM_crosscorr_plain/40", "BM_crosscorr_fast/40", 12},
      {"`ph_crosscorr`, N = 256", "BM_crosscorr_plain/256", "BM_crosscorr_fast/256", 24},
      {"`ph_crosscorr`, N = 4096", "BM_crosscorr_plain/4096", "BM_crosscorr_fast/4096", 24},
      {"`ph_hammingdistance2`, 72 bytes", "BM_hamming_plain/72", "BM_hamming_fast/72", 5},
      {"`ph_hammingdistance2`, 4096 bytes", "BM_hamming_plain/4096", "BM_hamming_fast/4096", 5},
      {"hstrada sum of absolute differences, 128 bytes", "BM_sad_plain/128", "BM_sad_fast/128", 5},
      {"hstrada sum of absolute differences, 4096 bytes", "BM_sad_plain/4096", "BM_sad_fast/4096",
       5},
  };
  FILE* out = std::fopen(path, "w");
  if (!out) {
    std::perror(path);
    return 1;
  }
  int missed = 0;
  std::fprintf(out, "## Kernels against the plain loops\n\n");
  std::fprintf(out,
               "Google Benchmark, median CPU time of the repetitions; the ratio is plain / fast. "
               "The kernel table dispatched to here: %s.\n\n",
               ferrolune::kernels::active_kernels().name);
  std::fprintf(out, "| what | plain loop | fast | ratio | target | met |\n");
  std::fprintf(out, "|---|---:|---:|---:|---|---|\n");
  for (const Target& t : targets) {
    const auto p = m.find(t.plain), f = m.find(t.fast);
    // A row needs both medians. If a filter on the command line dropped one, the row is left out
    // and does not count as missed.
    if (p == m.end() || f == m.end()) continue;
    const double ratio = p->second / f->second;
    std::string target = "-", met = "(no target)";
    if (t.at_least > 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, ">= %gx", t.at_least);
      target = buf;
      met = ratio >= t.at_least ? "yes" : "**no**";
      // Judged on the unrounded ratio: 11.96 against a target of 12 prints as 12.0x and is still a
      // miss.
      if (ratio < t.at_least) ++missed;
    }
    std::fprintf(out, "| %s | %s | %s | %.1fx | %s | %s |\n", t.what, fmt_ns(p->second).c_str(),
                 fmt_ns(f->second).c_str(), ratio, target.c_str(), met.c_str());
  }
  std::fprintf(out,
               "\nOne pair of typical signatures (mw 72 bytes, rd 40, hstrada 128), "
               "per measure, through the functions batch callers use:\n\n");
  std::fprintf(out, "| measure | time per pair | pairs per second |\n|---|---:|---:|\n");
  const struct {
    const char* what;
    const char* key;
  } pairs[] = {{"`ph_hamming_distance_64bit` (dct)", "BM_pair_dct"},
               {"`mw_distance`, 72 bytes", "BM_pair_mw72"},
               {"`rd_distance`, 40 bytes", "BM_pair_rd40"},
               {"`hstrada_distance`, 128 bytes", "BM_pair_hstrada128"},
               {"`distance_vector` (all five)", "BM_pair_distance_vector"}};
  for (const auto& pr : pairs) {
    const auto it = m.find(pr.key);
    if (it == m.end()) continue;
    // The time is per pair in nanoseconds, so 1e9 / ns is pairs per second on one thread: 40 ns
    // gives 2.50e+07.
    std::fprintf(out, "| %s | %s | %.2e |\n", pr.what, fmt_ns(it->second).c_str(),
                 1e9 / it->second);
  }
  std::fprintf(out, "\n");
  missed += write_tables(out, m);
  missed += write_scan(out, m);
  missed += write_rd_bound(out, m);
  std::fclose(out);
  return missed;
}

}  // namespace

// Checks the kernels, registers, runs and then reports, in that order. Exits with 2 for bad usage
// or unknown flags and with 1 if a kernel disagrees. Missed targets are printed but leave the exit
// code at 0.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.md [benchmark flags]\n", argv[0]);
    return 2;
  }
  // Comes before any timing, as the speed of a kernel with a wrong result would mean nothing.
  if (!kernels_agree()) {
    std::fprintf(stderr, "a kernel disagrees with its plain loop: not benchmarking\n");
    return 1;
  }
  // Repetitions give a median that shrugs off a busy machine; flags given
  // on the command line come later and win.
  std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_repetitions=7"),
                          const_cast<char*>("--benchmark_min_time=0.1"),
                          const_cast<char*>("--benchmark_report_aggregates_only=true")};
  // Starts at 2 because argv[1] is the report's path, which the library would reject as an unknown
  // argument.
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  register_table_rows();
  if (ferrolune_floor_has_vpopcntq())
    benchmark::RegisterBenchmark("BM_scan_floor_vpopcntq", BM_scan_floor_vpopcntq)->Arg(1000000);
  int n = static_cast<int>(args.size());
  // Initialize() takes the flags it knows out of args and lowers n to match, so whatever is left
  // after the program name is reported as unrecognised.
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
  MedianCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Has to follow the run, since the reporter fills median_ns while the benchmarks report.
  const int missed = write_report(argv[1], reporter.median_ns);
  std::printf("%s written; %d target(s) missed\n", argv[1], missed);
  return 0;
}
