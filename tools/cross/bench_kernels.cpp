// Every kernel of every table this build runs, timed side by side at the
// sizes of real signatures (mw 72 bytes, rd 40, hstrada 128) and longer
// ones, for bench/steps/15-cross.sh, which runs it on other CPUs under
// emulation (no Google Benchmark there). Prints one markdown row per kernel
// and size: nanoseconds per call for each table, the best of five rounds.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/kernels/kernels.h"

namespace {

namespace k = ferrolune::kernels;
using Clock = std::chrono::steady_clock;

// Each kernel's result is stored in one of these two volatiles. A volatile write must happen, so
// the optimiser cannot drop the timed call as having no effect.
volatile double sink_d;
volatile int64_t sink_i;

// Nanoseconds per call of f, the best of five rounds of `calls` calls.
template <class F>
double ns_per_call(int calls, F f) {
  // Larger than any real timing, so the first round always replaces it.
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    // The call number goes to f so that it can vary its input from call to call. The cost of the
    // loop and of f's own sink write is part of the result.
    for (int c = 0; c < calls; ++c) f(c);
    // The division is done in double, so times below a nanosecond survive; calls must not be zero.
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
    // Interruptions by other work only add time, so the smallest round is the closest to the
    // kernel's own cost.
    best = std::min(best, ns);
  }
  return best;
}

// Takes one draw per byte and keeps its low 8 bits. The generator is passed by reference, so
// successive calls continue one sequence and give different buffers.
std::vector<unsigned char> bytes(std::mt19937& rng, size_t n) {
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

}  // namespace

int main() {
  const std::vector<const k::KernelTable*> tables = k::available_tables();
  // The fixed seed gives every run and every table the same input.
  std::mt19937 rng(1);
  // Must cover the longest span plus the largest shift of its start: 4096 + 63 = 4159 bytes.
  const auto a = bytes(rng, 8192), b = bytes(rng, 8192);
  std::vector<int> ints(4096);
  for (auto& v : ints) v = static_cast<int>(rng());
  std::vector<unsigned char> low(4096);
  const int codes = 4096;
  const auto dct = bytes(rng, 8 * codes);
  std::vector<double> out(codes);
  // 4096 mw hashes of 72 bytes, back to back.
  const auto mw_bytes = bytes(rng, 72 * 4096 + 1);
  std::vector<int64_t> offsets(4097);
  // Hash t starts at 72 * t, so hash 2 starts at 144. The extra last entry, 294912, is the end of
  // the final hash.
  for (int t = 0; t <= 4096; ++t) offsets[t] = 72 * t;
  const ferrolune::ByteColumn mw{mw_bytes.data(), offsets.data(), nullptr, nullptr};

  struct Row {
    std::string kernel;
    int size;
    int calls;
    // A plain function pointer, which only lambdas without captures convert to; that is why the
    // buffers arrive through ctx and are cast back to Ctx.
    double (*time)(const k::KernelTable&, int size, int calls, const void* ctx);
  };
  // Borrowed pointers into the vectors above, which must not be resized while rows are being
  // timed.
  struct Ctx {
    const unsigned char *a, *b, *dct;
    const int* ints;
    unsigned char* low;
    double* out;
    const ferrolune::ByteColumn* mw;
  } ctx{a.data(), b.data(), dct.data(), ints.data(), low.data(), out.data(), &mw};

  // The call count falls as the work per call grows, 200000 at 72 bytes but 5000 at 4096, to keep
  // the rounds short under emulation.
  const std::vector<Row> rows = {
      {"crosscorr_peak (rd)", 40, 20000,
       [](const k::KernelTable& t, int n, int calls, const void* c) {
         const Ctx& x = *static_cast<const Ctx*>(c);
         return ns_per_call(calls,
                            [&](int i) { sink_d = t.crosscorr_peak(x.a + (i & 7), x.b, n); });
       }},
      {"crosscorr_peak (rd)", 256, 1000,
       [](const k::KernelTable& t, int n, int calls, const void* c) {
         const Ctx& x = *static_cast<const Ctx*>(c);
         return ns_per_call(calls,
                            [&](int i) { sink_d = t.crosscorr_peak(x.a + (i & 7), x.b, n); });
       }},
      {"differing_bits (mw)", 72, 200000,
       [](const k::KernelTable& t, int n, int calls, const void* c) {
         const Ctx& x = *static_cast<const Ctx*>(c);
         return ns_per_call(calls, [&](int i) {
           sink_i = static_cast<int64_t>(t.differing_bits(x.a + (i & 63), x.b, n));
         });
       }},
      {"differing_bits (mw)", 4096, 5000,
       [](const k::KernelTable& t, int n, int calls, const void* c) {
         const Ctx& x = *static_cast<const Ctx*>(c);
         return ns_per_call(calls, [&](int i) {
           sink_i = static_cast<int64_t>(t.differing_bits(x.a + (i & 63), x.b, n));
         });
       }},
      {"abs_diff_sum (hstrada)", 128, 200000,
       [](const k::KernelTable& t, int n, int calls, const void* c) {
         const Ctx& x = *static_cast<const Ctx*>(c);
         return ns_per_call(calls, [&](int i) { sink_i = t.abs_diff_sum(x.a + (i & 63), x.b, n); });
       }},
      {"abs_diff_sum (hstrada)", 4096, 5000,
       [](const k::KernelTable& t, int n, int calls, const void* c) {
         const Ctx& x = *static_cast<const Ctx*>(c);
         return ns_per_call(calls, [&](int i) { sink_i = t.abs_diff_sum(x.a + (i & 63), x.b, n); });
       }},
      {"dct_loop (codes per call)", codes, 200,
       [](const k::KernelTable& t, int n, int calls, const void* c) {
         const Ctx& x = *static_cast<const Ctx*>(c);
         return ns_per_call(calls, [&](int i) {
           // One call handles all n codes, so the printed time is per batch: 8192 ns would be 2 ns
           // per code. Adding i changes the first argument on each call.
           t.dct_loop(0x9f3a5c7e12345678ULL + static_cast<uint64_t>(i), x.dct, 0, n, x.out, 1);
           sink_d = x.out[n - 1];
         });
       }},
      {"mw_loop (72-byte hashes per call)", 4096, 100,
       [](const k::KernelTable& t, int n, int calls, const void* c) {
         const Ctx& x = *static_cast<const Ctx*>(c);
         return ns_per_call(calls, [&](int i) {
           t.mw_loop(x.a + (i & 63), 72, *x.mw, 0, n, x.out, 1);
           sink_d = x.out[n - 1];
         });
       }},
      {"low_bytes", 4096, 5000,
       [](const k::KernelTable& t, int n, int calls, const void* c) {
         const Ctx& x = *static_cast<const Ctx*>(c);
         return ns_per_call(calls, [&](int) {
           t.low_bytes(x.ints, n, x.low);
           sink_i = x.low[n - 1];
         });
       }},
  };

  std::printf("| kernel | size |");
  for (const auto* t : tables) std::printf(" %s (ns) |", t->name);
  // The ratio column needs two tables to compare; the same test guards the rule below and the
  // rows, so the column counts agree.
  if (tables.size() > 1) std::printf(" %s / %s |", tables.front()->name, tables.back()->name);
  std::printf("\n|---|---:|");
  for (size_t i = 0; i < tables.size(); ++i) std::printf("---:|");
  if (tables.size() > 1) std::printf("---:|");
  std::printf("\n");
  for (const Row& r : rows) {
    std::printf("| %s | %d |", r.kernel.c_str(), r.size);
    std::vector<double> ns;
    for (const auto* t : tables) {
      // Tables are visited in the header's order, which keeps each time under its name. The times
      // are kept for the ratio.
      ns.push_back(r.time(*t, r.size, r.calls, &ctx));
      std::printf(" %.1f |", ns.back());
    }
    // First table's time over the last's, so above 1 the last is faster: 30 ns against 10 ns
    // prints 3.00x.
    if (tables.size() > 1) std::printf(" %.2fx |", ns.front() / ns.back());
    std::printf("\n");
  }
  return 0;
}
