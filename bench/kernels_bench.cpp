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

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/kernels/kernels.h"
#include "core/measures.h"
#include "ph_bytehash.h"
#include "ph_hexhash.h"
#include "oracle/reference.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes random_bytes(int n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes v(static_cast<size_t>(n));
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

struct Pair {
  Bytes a, b;
  explicit Pair(int n) : a(random_bytes(n, 1u + static_cast<unsigned>(n))), b(random_bytes(n, 7u * static_cast<unsigned>(n))) {}
};

int arg(const benchmark::State& st) { return static_cast<int>(st.range(0)); }

// The portable table (the first of those this CPU runs).
const ferrolune::kernels::KernelTable& portable() {
  static const ferrolune::kernels::KernelTable* const table =
      ferrolune::kernels::available_tables().front();
  return *table;
}

// --- cross-correlation ------------------------------------------------------

void BM_crosscorr_plain(benchmark::State& st) {
  Pair p(arg(st));
  for (auto _ : st) benchmark::DoNotOptimize(ref::crosscorr_peak(p.a.data(), p.b.data(), arg(st)));
}
void BM_crosscorr_fast(benchmark::State& st) {
  Pair p(arg(st));
  ph_digest x{nullptr, p.a.data(), arg(st)}, y{nullptr, p.b.data(), arg(st)};
  double peak = 0.0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(ph_crosscorr(x, y, peak, 0.0));
    benchmark::DoNotOptimize(peak);
  }
}
void BM_crosscorr_portable(benchmark::State& st) {
  Pair p(arg(st));
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        portable().crosscorr_peak(p.a.data(), p.b.data(), arg(st)));
  }
}
BENCHMARK(BM_crosscorr_plain)->Arg(40)->Arg(256)->Arg(4096);
BENCHMARK(BM_crosscorr_fast)->Arg(40)->Arg(256)->Arg(4096);
BENCHMARK(BM_crosscorr_portable)->Arg(40)->Arg(256)->Arg(4096);

// --- bit distance -------------------------------------------------------------

void BM_hamming_plain(benchmark::State& st) {
  Pair p(arg(st));
  for (auto _ : st) {
    benchmark::DoNotOptimize(ref::hammingdistance2(p.a.data(), arg(st), p.b.data(), arg(st)));
  }
}
void BM_hamming_fast(benchmark::State& st) {
  Pair p(arg(st));
  for (auto _ : st) {
    benchmark::DoNotOptimize(ph_hammingdistance2(p.a.data(), arg(st), p.b.data(), arg(st)));
  }
}
void BM_hamming_portable(benchmark::State& st) {
  Pair p(arg(st));
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        portable().differing_bits(p.a.data(), p.b.data(), arg(st)));
  }
}
BENCHMARK(BM_hamming_plain)->Arg(72)->Arg(4096);
BENCHMARK(BM_hamming_fast)->Arg(72)->Arg(4096);
BENCHMARK(BM_hamming_portable)->Arg(72)->Arg(4096);

// --- sum of absolute differences --------------------------------------------

void BM_sad_plain(benchmark::State& st) {
  Pair p(arg(st));
  for (auto _ : st) benchmark::DoNotOptimize(ref::abs_diff_sum(p.a.data(), p.b.data(), arg(st)));
}
void BM_sad_fast(benchmark::State& st) {
  Pair p(arg(st));
  for (auto _ : st) {
    benchmark::DoNotOptimize(ferrolune::hstrada_distance(p.a.data(), arg(st), p.b.data(), arg(st)));
  }
}
void BM_sad_portable(benchmark::State& st) {
  Pair p(arg(st));
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        portable().abs_diff_sum(p.a.data(), p.b.data(), arg(st)));
  }
}
BENCHMARK(BM_sad_plain)->Arg(128)->Arg(4096);
BENCHMARK(BM_sad_fast)->Arg(128)->Arg(4096);
BENCHMARK(BM_sad_portable)->Arg(128)->Arg(4096);

// --- one pair of typical signatures, measure by measure -----------------------

struct Typical {
  Pair mw{72}, rd{40}, hstrada{128};
  uint64_t dct_a = 0x0123456789abcdefULL, dct_b = 0x0f1e2d3c4b5a6978ULL;
  ferrolune::SignatureView view(bool first) const {
    const Pair* m = &mw;
    const Pair* r = &rd;
    const Pair* h = &hstrada;
    const Bytes& mb = first ? m->a : m->b;
    const Bytes& rb = first ? r->a : r->b;
    const Bytes& hb = first ? h->a : h->b;
    return {first ? dct_a : dct_b, mb.data(), 72, rb.data(), 40, hb.data(), 128};
  }
};

void BM_pair_dct(benchmark::State& st) {
  Typical t;
  for (auto _ : st) benchmark::DoNotOptimize(ph_hamming_distance_64bit(t.dct_a, t.dct_b));
}
void BM_pair_mw72(benchmark::State& st) {
  Typical t;
  for (auto _ : st) benchmark::DoNotOptimize(ferrolune::mw_distance(t.mw.a.data(), 72, t.mw.b.data(), 72));
}
void BM_pair_rd40(benchmark::State& st) {
  Typical t;
  for (auto _ : st) benchmark::DoNotOptimize(ferrolune::rd_distance(t.rd.a.data(), 40, t.rd.b.data(), 40));
}
void BM_pair_hstrada128(benchmark::State& st) {
  Typical t;
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        ferrolune::hstrada_distance(t.hstrada.a.data(), 128, t.hstrada.b.data(), 128));
  }
}
void BM_pair_distance_vector(benchmark::State& st) {
  Typical t;
  const ferrolune::SignatureView a = t.view(true), b = t.view(false);
  double out[5];
  for (auto _ : st) {
    ferrolune::distance_vector(a, b, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_pair_dct);
BENCHMARK(BM_pair_mw72);
BENCHMARK(BM_pair_rd40);
BENCHMARK(BM_pair_hstrada128);
BENCHMARK(BM_pair_distance_vector);

// --- checks and the report ----------------------------------------------------

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every table this CPU runs, on the benchmark's own inputs.
bool kernels_agree() {
  bool ok = true;
  for (const ferrolune::kernels::KernelTable* k : ferrolune::kernels::available_tables()) {
    for (int n : {40, 256, 4096}) {
      Pair p(n);
      ok = ok && same_bits(k->crosscorr_peak(p.a.data(), p.b.data(), n),
                           ref::crosscorr_peak(p.a.data(), p.b.data(), n));
    }
    for (int n : {72, 4096}) {
      Pair p(n);
      ok = ok && same_bits(ferrolune::mw_distance(p.a.data(), n, p.b.data(), n, *k),
                           ref::hammingdistance2(p.a.data(), n, p.b.data(), n));
    }
    for (int n : {128, 4096}) {
      Pair p(n);
      ok = ok && k->abs_diff_sum(p.a.data(), p.b.data(), n) ==
                     ref::abs_diff_sum(p.a.data(), p.b.data(), n);
    }
  }
  for (int n : {40, 256, 4096}) {
    Pair p(n);
    ph_digest x{nullptr, p.a.data(), n}, y{nullptr, p.b.data(), n};
    double peak = -1.0;
    ph_crosscorr(x, y, peak, 0.0);
    ok = ok && same_bits(peak, ref::crosscorr_peak(p.a.data(), p.b.data(), n));
  }
  return ok;
}

// Collects the median of each benchmark, in nanoseconds, as it is reported.
class MedianCollector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> median_ns;
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& r : reports) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      double ns = r.GetAdjustedCPUTime() *
                  (r.time_unit == benchmark::kNanosecond    ? 1.0
                   : r.time_unit == benchmark::kMicrosecond ? 1e3
                   : r.time_unit == benchmark::kMillisecond ? 1e6
                                                            : 1e9);
      // A single run (no repetitions) stands for its own median.
      if (r.run_type == Run::RT_Aggregate || median_ns.count(r.run_name.str()) == 0) {
        median_ns[r.run_name.str()] = ns;
      }
    }
  }
};

struct Target {
  const char* what;
  const char* plain;
  const char* fast;
  double at_least;
};

std::string fmt_ns(double ns) {
  char buf[64];
  if (ns >= 1e6) std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  else if (ns >= 1e3) std::snprintf(buf, sizeof buf, "%.2f us", ns / 1e3);
  else std::snprintf(buf, sizeof buf, "%.1f ns", ns);
  return buf;
}

int write_report(const char* path, const std::map<std::string, double>& m) {
  const Target targets[] = {
      {"`ph_crosscorr`, N = 40", "BM_crosscorr_plain/40", "BM_crosscorr_fast/40", 12},
      {"`ph_crosscorr`, N = 256", "BM_crosscorr_plain/256", "BM_crosscorr_fast/256", 24},
      {"`ph_crosscorr`, N = 4096", "BM_crosscorr_plain/4096", "BM_crosscorr_fast/4096", 24},
      {"`ph_crosscorr` portable path, N = 40", "BM_crosscorr_plain/40", "BM_crosscorr_portable/40", 0},
      {"`ph_crosscorr` portable path, N = 256", "BM_crosscorr_plain/256", "BM_crosscorr_portable/256", 0},
      {"`ph_crosscorr` portable path, N = 4096", "BM_crosscorr_plain/4096", "BM_crosscorr_portable/4096", 0},
      {"`ph_hammingdistance2`, 72 bytes", "BM_hamming_plain/72", "BM_hamming_fast/72", 5},
      {"`ph_hammingdistance2`, 4096 bytes", "BM_hamming_plain/4096", "BM_hamming_fast/4096", 5},
      {"bit count, portable path, 72 bytes", "BM_hamming_plain/72", "BM_hamming_portable/72", 0},
      {"bit count, portable path, 4096 bytes", "BM_hamming_plain/4096", "BM_hamming_portable/4096", 0},
      {"hstrada sum of absolute differences, 128 bytes", "BM_sad_plain/128", "BM_sad_fast/128", 5},
      {"hstrada sum of absolute differences, 4096 bytes", "BM_sad_plain/4096", "BM_sad_fast/4096", 5},
      {"hstrada portable path, 128 bytes", "BM_sad_plain/128", "BM_sad_portable/128", 0},
      {"hstrada portable path, 4096 bytes", "BM_sad_plain/4096", "BM_sad_portable/4096", 0},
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
    if (p == m.end() || f == m.end()) continue;
    const double ratio = p->second / f->second;
    std::string target = "-", met = "(no target)";
    if (t.at_least > 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, ">= %gx", t.at_least);
      target = buf;
      met = ratio >= t.at_least ? "yes" : "**no**";
      if (ratio < t.at_least) ++missed;
    }
    std::fprintf(out, "| %s | %s | %s | %.1fx | %s | %s |\n", t.what, fmt_ns(p->second).c_str(),
                 fmt_ns(f->second).c_str(), ratio, target.c_str(), met.c_str());
  }
  std::fprintf(out, "\nOne pair of typical signatures (mw 72 bytes, rd 40, hstrada 128), "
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
    std::fprintf(out, "| %s | %s | %.2e |\n", pr.what, fmt_ns(it->second).c_str(), 1e9 / it->second);
  }
  std::fprintf(out, "\n");
  std::fclose(out);
  return missed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.md [benchmark flags]\n", argv[0]);
    return 2;
  }
  if (!kernels_agree()) {
    std::fprintf(stderr, "a kernel disagrees with its plain loop: not benchmarking\n");
    return 1;
  }
  // Repetitions give a median that shrugs off a busy machine; flags given
  // on the command line come later and win.
  std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_repetitions=7"),
                          const_cast<char*>("--benchmark_min_time=0.1"),
                          const_cast<char*>("--benchmark_report_aggregates_only=true")};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
  MedianCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const int missed = write_report(argv[1], reporter.median_ns);
  std::printf("%s written; %d target(s) missed\n", argv[1], missed);
  return 0;
}
