// Fixed expected bits: digests of distance vectors, of a join's pairs and
// values, and of nearest lists by rd, over signatures drawn from a fixed
// generator. The expected digests were computed once (x86-64, g++) and are
// written down here; every target and compiler must reproduce them. The
// native tests compare against them (test_fixed_bits.cpp) and
// tools/cross/print_digests.cpp prints them for the agreement check of
// tools/cross/run.sh, across targets and compilers.
//
// This is what catches a build that fuses a product with its sum: the
// oracle of the other tests is compiled with the same flags and may fuse the
// same way, but these numbers do not move.
#ifndef FERROLUNE_TESTS_NATIVE_FIXED_BITS_H
#define FERROLUNE_TESTS_NATIVE_FIXED_BITS_H

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/descriptors.h"
#include "core/measures.h"
#include "core/packed_set.h"
#include "core/search/search.h"

namespace fixed_bits {

// FNV-1a over 64-bit words, each fed least significant byte first, so the
// digest does not depend on the machine's byte order.
class Digest {
 public:
  void word(uint64_t v) {
    for (int k = 0; k < 8; ++k) {
      h_ ^= (v >> (8 * k)) & 0xFF;
      h_ *= 0x100000001b3ULL;
    }
  }
  void value(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    word(bits);
  }
  uint64_t get() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

// A set of n signatures: groups of near-duplicates (bytes nudged by a few
// steps, hashes with a few bits flipped), rd lengths from 1 to 70 and a few
// long ones (one group past the 4096 a kernel holds whole), mw of 8 or 9
// bytes.
// Only the generator's raw outputs are used: std::mt19937 is the same
// sequence everywhere, its distributions are not.
struct Fixture {
  std::vector<unsigned char> dct, bytes[3];
  std::vector<int64_t> offsets[3];
  ferrolune::PackedSet set;

  Fixture(int n, uint32_t seed, bool long_digests) {
    std::mt19937 rng(seed);
    auto draw = [&rng](uint32_t range) { return static_cast<uint32_t>(rng() % range); };
    for (auto& o : offsets) o.push_back(0);
    uint64_t base = 0;
    std::vector<unsigned char> base_bytes[3];
    for (int i = 0; i < n; ++i) {
      if (i % 3 == 0) {
        base = rng();  // two draws in sequence (the order of operands is not)
        base = base << 32 | rng();
        int rd_len = 1 + (i / 3) % 70;
        if (long_digests && i % 21 == 0) rd_len = i == 42 ? 4097 + draw(8) : 600 + draw(500);
        const int len[3] = {8 + static_cast<int>(draw(2)), rd_len, 32};
        for (int c = 0; c < 3; ++c) {
          base_bytes[c].resize(static_cast<size_t>(len[c]));
          for (auto& b : base_bytes[c]) b = static_cast<unsigned char>(rng());
        }
      }
      uint64_t v = base;
      for (int f = draw(6); f > 0; --f) v ^= uint64_t{1} << draw(64);
      for (int k = 0; k < 8; ++k) dct.push_back(static_cast<unsigned char>(v >> (8 * k)));
      for (int c = 0; c < 3; ++c) {
        std::vector<unsigned char> b = base_bytes[c];
        for (auto& x : b) {
          if (draw(4) == 0) x = static_cast<unsigned char>(x + draw(7) - 3);
        }
        bytes[c].insert(bytes[c].end(), b.begin(), b.end());
        offsets[c].push_back(static_cast<int64_t>(bytes[c].size()));
      }
    }
    for (auto& b : bytes) b.push_back(0);  // no empty vector's null data
    set.n = n;
    set.dct = dct.data();
    ferrolune::ByteColumn* cols[3] = {&set.mw, &set.rd, &set.hstrada};
    for (int c = 0; c < 3; ++c) {
      *cols[c] = ferrolune::ByteColumn{bytes[c].data(), offsets[c].data(), nullptr, nullptr};
    }
  }

  ferrolune::SignatureView view(int64_t i) const {
    return {set.dct_value(i), set.mw.at(i),      set.mw.length(i),     set.rd.at(i),
            set.rd.length(i), set.hstrada.at(i), set.hstrada.length(i)};
  }
};

// The distance vector of every pair (i, j), i != j, within 4 positions of
// each other in a set with long digests: both orders, so rd meets each
// length as the first and as the second.
inline uint64_t distance_vectors(const ferrolune::kernels::KernelTable& table) {
  const Fixture f(240, 21, true);
  Digest d;
  for (int64_t i = 0; i < f.set.n; ++i) {
    for (int64_t j = i - 4; j <= i + 4; ++j) {
      if (j < 0 || j >= f.set.n || j == i) continue;
      double out[5];
      ferrolune::distance_vector(f.view(i), f.view(j), out, table);
      for (double v : out) d.value(v);
    }
  }
  return d.get();
}

// The pairs of a set with itself within rd 0.35 and hstrada 900, and each
// pair's rd value; on `threads` threads.
inline uint64_t join(int threads) {
  namespace s = ferrolune::search;
  const Fixture f(360, 22, false);
  s::JoinSpec spec;
  spec.x = &f.set;
  spec.row_to = f.set.n;
  spec.limits.set(ferrolune::kRd, 0.35);
  spec.limits.set(ferrolune::kHstrada, 900);
  spec.threads = threads;
  s::JoinResult r;
  if (s::join(spec, s::Poller{}, r) != s::Status::kDone) return 0;
  Digest d;
  for (const s::Pair& p : r.pairs) {
    d.word(static_cast<uint64_t>(p.i) << 32 | static_cast<uint32_t>(p.j));
    d.value(s::measure_value(ferrolune::kRd, f.set, p.i, f.set, p.j));
  }
  return d.get();
}

// The 7 nearest members by rd of each member (others only), positions and
// values, over a set with long digests; on `threads` threads.
inline uint64_t nearest_by_rd(int threads) {
  namespace s = ferrolune::search;
  const Fixture f(150, 23, true);
  s::KnnSpec spec;
  spec.x = &f.set;
  spec.row_to = f.set.n;
  spec.k = 7;
  spec.by = ferrolune::kRd;
  spec.threads = threads;
  const int64_t width = s::knn_width(spec);
  std::vector<int32_t> j(static_cast<size_t>(f.set.n * width));
  std::vector<double> v(j.size());
  if (s::knn(spec, s::Poller{}, j.data(), v.data()) != s::Status::kDone) return 0;
  Digest d;
  for (size_t p = 0; p < j.size(); ++p) {
    d.word(static_cast<uint64_t>(static_cast<uint32_t>(j[p])));
    d.value(v[p]);
  }
  return d.get();
}

// Computed once on x86-64 (g++ 12, -O2), checked in.
constexpr uint64_t kDistanceVectors = 0x75dc668a01bd4b96;
constexpr uint64_t kJoin = 0xf62af6e87520f0e5;
constexpr uint64_t kNearestByRd = 0x63fa8cad3fc53523;

inline std::string hex(uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string s = "0x";
  for (int k = 60; k >= 0; k -= 4) s += digits[(v >> k) & 0xF];
  return s;
}

}  // namespace fixed_bits

#endif
