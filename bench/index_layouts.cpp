// One range query within dct 8 through a DctIndex of m = 3, 4 and 5 blocks
// over N random codes, on one thread: what an index of one segment of N
// costs by its layout (bench/RESULTS.md, uploads against large archives).
// Built against the core library the native tests build:
//
//   make test-native FILTER=Threads.*      # builds build/native-fast
//   g++ -O2 -std=c++17 -Isrc -o build/index_layouts bench/index_layouts.cpp \
//       build/native-fast/libferrolune_core.a -lpthread
//   build/index_layouts N
//
// 200 queries (members with one bit flipped), the best of 5 rounds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/search/dct_index.h"

int main(int argc, char** argv) {
  using ferrolune::search::DctIndex;
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 10000000;
  std::mt19937_64 rng(1);
  std::vector<uint64_t> codes(static_cast<size_t>(n));
  for (auto& c : codes) c = rng();
  std::vector<uint64_t> q(200);
  for (auto& v : q) v = codes[rng() % codes.size()] ^ (uint64_t{1} << (rng() % 64));
  for (int m : {3, 4, 5}) {
    DctIndex index;
    index.build(codes.data(), n, m);
    int64_t found = 0;
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
      const auto t = std::chrono::steady_clock::now();
      for (uint64_t v : q) {
        int64_t work = 0;
        index.range(
            v, 8, [&](int64_t, int) { ++found; }, -1, work);
      }
      const double us =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count() /
          static_cast<double>(q.size());
      if (us < best) best = us;
    }
    std::printf("n %lld, %d blocks: %.1f us a query (%lld found in 5 rounds)\n",
                static_cast<long long>(n), m, best, static_cast<long long>(found));
  }
  return 0;
}
