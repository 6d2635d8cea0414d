// The cross-correlation, as one text compiled once for each instruction set:
// each kernel file includes it inside a namespace of its own (so that no
// function compiled for one set can stand in for another's), having defined
//   Vec       a vector of doubles (GCC vector extension, or a struct with *
//             and + lane by lane), whose width sets the lanes of a block;
//   kSteps    how many positions one turn of a block's loop takes (what suits
//             the instruction set and GCC's register allocation best, found
//             by benchmark);
//   byte_sum  int64_t byte_sum(const unsigned char* p, int n), exact;
// and may define FERROLUNE_BYTES_TO_VEC(p), the Vec of the W bytes at p
// (converted exactly), where it has a better way than GCC's conversion.
// It defines peak(x, y, n) and peak_over(x, y, n, s0, s1), the two
// crosscorr entries of a kernel table. Not a header for other units.
//
// num(s) = sum over i of dx[i] * dy[(i + s) mod n], for the shifts s = 0..n-1
// (s = 0 is the shift by n). A block computes a run of consecutive shifts at
// once, one accumulator per shift, each taking its products in index order:
// exactly the sums of the plain loop. With yy[m] = dy[m mod n] laid out
// twice over, shift s + k reads yy[i + s + k], so the shifts of a block read
// neighbouring values and no remainder is taken per product.

// Digests up to this length are held whole (dx: 32 KiB, yy: 64 KiB of
// stack); longer ones are processed in tiles of this many positions.
constexpr int kWhole = 4096;
// At most this many accumulators per block, and this many shifts.
constexpr int kMaxVectors = 12;
constexpr int kMaxLanes = static_cast<int>(sizeof(Vec) / sizeof(double)) * kMaxVectors;

#if defined(__GNUC__)
#define FERROLUNE_INLINE inline __attribute__((always_inline))
// Makes the compiler forget where pointer `p` points (no code).
#define FERROLUNE_OPAQUE_POINTER(p) __asm__("" : "+r"(p))
#else
#define FERROLUNE_INLINE inline
#define FERROLUNE_OPAQUE_POINTER(p) ((void)0)
#endif

template <class V>
FERROLUNE_INLINE V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// v * v, rounded on its own.
FERROLUNE_INLINE double square(double v) {
  double p = v * v;
  FERROLUNE_KEEP_APART(p);
  return p;
}

// acc + (the lanes at p) * x, each product rounded on its own. A kernel
// file that writes this with its own instructions defines it (a template
// over V) and FERROLUNE_OWN_ADD_PRODUCT before including this text.
#ifndef FERROLUNE_OWN_ADD_PRODUCT
template <class V>
FERROLUNE_INLINE V add_product(V acc, const double* p, double x) {
  V prod = load<V>(p) * x;
  FERROLUNE_KEEP_APART(prod);
  return acc + prod;
}
#endif

// One block: K named accumulators of W = lanes-per-vector shifts each (an
// array of them would be kept in memory). Lane k of the block gathers
// dx[t] * w[t + k] for t = 0..len-1 in turn, onto what acc[k] held (onto
// 0.0 when `fresh`: acc is then only written).
#define FERROLUNE_ACCUMULATORS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)
//
// With M, the block also sums dx[t]^2 and w[t]^2 onto moments[0] and
// moments[1], one position after the other: the first block (shift 0, w
// the deviations of y) so gives sxx and syy, whose chains of additions then
// run beside the block's instead of before it.
template <class V, int K, bool M>
FERROLUNE_INLINE void block(const double* dx, const double* w, int len, double* acc, bool fresh,
                            double* moments) {
  constexpr int W = sizeof(V) / sizeof(double);
#define FERROLUNE_LOAD(j) V a##j = K > j && !fresh ? load<V>(acc + W * j) : V{};
  FERROLUNE_ACCUMULATORS(FERROLUNE_LOAD)
#undef FERROLUNE_LOAD
  double m0 = M ? moments[0] : 0.0, m1 = M ? moments[1] : 0.0;
#define FERROLUNE_STEP(j) \
  if (K > j) a##j = add_product(a##j, wp + W * j, xv);
  // kSteps positions per turn of the loop; each accumulator still takes its
  // products one position after the other. The window pointer is made
  // opaque at each position: otherwise GCC carries loaded values over to
  // later turns, runs out of registers and spills accumulators.
  int t = 0;
  for (; t + kSteps <= len; t += kSteps) {
    for (int u = 0; u < kSteps; ++u) {
      const double xv = dx[t + u];
      const double* wp = w + t + u;
      FERROLUNE_OPAQUE_POINTER(wp);
      FERROLUNE_ACCUMULATORS(FERROLUNE_STEP)
      if (M) {
        m0 += square(xv);
        m1 += square(wp[0]);
      }
    }
  }
  for (; t < len; ++t) {
    const double xv = dx[t];
    const double* wp = w + t;
    FERROLUNE_ACCUMULATORS(FERROLUNE_STEP)
    if (M) {
      m0 += square(xv);
      m1 += square(wp[0]);
    }
  }
#undef FERROLUNE_STEP
  if (M) {
    moments[0] = m0;
    moments[1] = m1;
  }
#define FERROLUNE_STORE(j) \
  if (K > j) std::memcpy(acc + W * j, &a##j, sizeof a##j);
  FERROLUNE_ACCUMULATORS(FERROLUNE_STORE)
#undef FERROLUNE_STORE
}

// dx[i] = x[i] - mx and dy[i] = y[i] - my for i in [0, n): the plain loop's
// subtractions (bytes convert to doubles exactly), W at a time.
void deviations(const unsigned char* x, const unsigned char* y, int n, double mx, double my,
                double* dx, double* dy) {
  int i = 0;
#if defined(FERROLUNE_BYTES_TO_VEC)
  // The kernel file's own widening of W bytes to W doubles.
  constexpr int W = sizeof(Vec) / sizeof(double);
  for (; i + W <= n; i += W) {
    const Vec ex = FERROLUNE_BYTES_TO_VEC(x + i) - mx;
    const Vec ey = FERROLUNE_BYTES_TO_VEC(y + i) - my;
    std::memcpy(dx + i, &ex, sizeof ex);
    std::memcpy(dy + i, &ey, sizeof ey);
  }
#elif defined(__GNUC__)
  constexpr int W = sizeof(Vec) / sizeof(double);
  typedef unsigned char Bytes __attribute__((vector_size(W)));
  for (; i + W <= n; i += W) {
    Bytes bx, by;
    std::memcpy(&bx, x + i, sizeof bx);
    std::memcpy(&by, y + i, sizeof by);
    const Vec ex = __builtin_convertvector(bx, Vec) - mx;
    const Vec ey = __builtin_convertvector(by, Vec) - my;
    std::memcpy(dx + i, &ex, sizeof ex);
    std::memcpy(dy + i, &ey, sizeof ey);
  }
#endif
  for (; i < n; ++i) {
    dx[i] = x[i] - mx;
    dy[i] = y[i] - my;
  }
}

// Runs the block of lanes / W accumulators (1 to kMaxVectors), summing the
// moments too when `moments` is not null.
template <class V, bool M>
void run_block_of(int lanes, const double* dx, const double* w, int len, double* acc, bool fresh,
                  double* moments) {
  constexpr int W = sizeof(V) / sizeof(double);
  static_assert(kMaxVectors == 12, "one case per accumulator");
  switch (lanes / W) {
#define FERROLUNE_CASE(j)                                \
  case j + 1:                                            \
    block<V, j + 1, M>(dx, w, len, acc, fresh, moments); \
    break;
    FERROLUNE_ACCUMULATORS(FERROLUNE_CASE)
#undef FERROLUNE_CASE
  }
}

template <class V>
void run_block(int lanes, const double* dx, const double* w, int len, double* acc, bool fresh,
               double* moments) {
  if (moments) {
    run_block_of<V, true>(lanes, dx, w, len, acc, fresh, moments);
  } else {
    run_block_of<V, false>(lanes, dx, w, len, acc, fresh, moments);
  }
}
#undef FERROLUNE_ACCUMULATORS

// The lanes of the next block when `left` shifts are still to do: one block
// of up to kMaxVectors accumulators when that covers them, eight at a time
// before that. The last block may compute up to W - 1 shifts past the range,
// which are shifts too (see below).
inline int lanes_for(int left) {
  constexpr int W = sizeof(Vec) / sizeof(double);
  const int vectors = (left + W - 1) / W;
  return W * (vectors <= kMaxVectors ? vectors : 8);
}

// For a digest held whole: dx and yy[0, n) the deviations of x and y, yy
// repeated after them as far as the blocks of the shifts [s0, s1) read;
// sxx and syy onto moments, in index order, unless the first block (that of
// shift 0) sums them.
FERROLUNE_INLINE void prepare_whole(const unsigned char* x, const unsigned char* y, int n,
                                    double mx, double my, int s0, int s1, double* dx, double* yy,
                                    double* moments) {
  deviations(x, y, n, mx, my, dx, yy);
  if (s0 != 0) {
    for (int i = 0; i < n; ++i) {
      moments[0] += square(dx[i]);
      moments[1] += square(yy[i]);
    }
  }
  // The block of shifts [s, s + lanes) reads yy[m] for m < s + lanes + n - 1.
  // The blocks end at shift s_end - 1 >= s1 - 1 (the last may go past it).
  int s_end = s0;
  while (s_end < s1) s_end += lanes_for(s1 - s_end);
  std::memcpy(yy + n, yy, sizeof(double) * static_cast<size_t>(n));
  for (int m = 2 * n; m < s_end + n - 1; ++m) yy[m] = yy[m - n];
}

// The block of shifts [s, s + lanes) of a digest too long to hold whole, in
// tiles of kWhole positions; each shift's sum carries on across them in
// index order. dx and yy are the tiles' room.
FERROLUNE_INLINE void tiled_block(const unsigned char* x, const unsigned char* y, int n, double mx,
                                  double my, int s, int lanes, double* dx, double* yy,
                                  double* acc) {
  for (int i0 = 0; i0 < n; i0 += kWhole) {
    const int len = n - i0 < kWhole ? n - i0 : kWhole;
    for (int t = 0; t < len; ++t) dx[t] = x[i0 + t] - mx;
    int64_t m = (static_cast<int64_t>(i0) + s) % n;
    for (int t = 0; t < len + lanes - 1; ++t) {
      yy[t] = y[m] - my;
      if (++m == n) m = 0;
    }
    run_block<Vec>(lanes, dx, yy, len, acc, i0 == 0, nullptr);
  }
}

// The largest of top and the block's sums acc[0, lanes). Lanes past the
// last shift repeat earlier shifts (yy has period n), sums and all, so they
// may take part. Lanes come in vectors: each lane of tv keeps the largest of
// its lanes greater than 0.0 (the sums are finite, so the largest is the
// same in any order).
FERROLUNE_INLINE double largest(const double* acc, int lanes, double top) {
#if defined(__GNUC__)
  Vec tv = {};
  for (int q = 0; q < lanes; q += static_cast<int>(sizeof(Vec) / sizeof(double))) {
    const Vec a = load<Vec>(acc + q);
    tv = a > tv ? a : tv;
  }
  for (int q = 0; q < static_cast<int>(sizeof(Vec) / sizeof(double)); ++q)
    top = tv[q] > top ? tv[q] : top;
#else
  for (int q = 0; q < lanes; ++q) top = acc[q] > top ? acc[q] : top;
#endif
  return top;
}

// The peak over the shifts [s0, s1) (and perhaps a few after them: any
// block's lanes past s1 - 1 are shifts as well, their sums exact), 0.0 when
// none is positive. 0 <= s0 <= s1 <= n.
double peak_over(const unsigned char* x, const unsigned char* y, int n, int s0, int s1) {
  if (n <= 0 || s0 >= s1) return 0.0;
  // The plain loop sums bytes as doubles: every partial sum is a whole
  // number below 2^53, so it equals this integer sum converted once.
  const double mx = static_cast<double>(byte_sum(x, n)) / n;
  const double my = static_cast<double>(byte_sum(y, n)) / n;

  const bool whole = n <= kWhole;
  double dx[kWhole];
  double yy[2 * kWhole + kMaxLanes];
  // sxx and syy, in index order: summed by the first block when it is that
  // of shift 0 and the digest is held whole, by a loop of their own
  // otherwise (the same additions in the same order either way).
  double moments[2] = {0.0, 0.0};
  if (whole) {
    prepare_whole(x, y, n, mx, my, s0, s1, dx, yy, moments);
  } else {
    for (int i = 0; i < n; ++i) {
      moments[0] += square(x[i] - mx);
      moments[1] += square(y[i] - my);
    }
  }
  // The largest num, or 0.0 when none is positive.
  double top = 0.0;
  double acc[kMaxLanes];
  for (int s = s0; s < s1;) {
    const int lanes = lanes_for(s1 - s);
    if (whole) {
      run_block<Vec>(lanes, dx, yy + s, n, acc, true, s == 0 ? moments : nullptr);
    } else {
      tiled_block(x, y, n, mx, my, s, lanes, dx, yy, acc);
    }
    top = largest(acc, lanes, top);
    s += lanes;
  }
  const double den = std::sqrt(moments[0] * moments[1]);
  // The plain loop keeps the largest r = num / den greater than 0.0. For
  // den > 0 a correctly rounded division never reverses an order, so that
  // is top / den whenever top > 0 (and no r is positive otherwise). den is
  // 0 only when a digest is constant: its deviations, and so every num, are
  // then exactly 0, every r is 0/0, a NaN, and the peak stays 0.0, as it
  // does here. A nonzero deviation is at least 2^-53 in size and den at most
  // 2^47, so a positive top / den does not underflow to 0.
  const double peak = top / den;
  return peak > 0.0 ? peak : 0.0;
}

double peak(const unsigned char* x, const unsigned char* y, int n) {
  return peak_over(x, y, n, 0, n);
}

#undef FERROLUNE_INLINE
#undef FERROLUNE_OPAQUE_POINTER
