// The blocks of the cross-correlation, included by kernels.cpp once for each
// instruction set it compiles them for (each time inside a namespace of its
// own), so that one text serves every path. Not a header for other units.
//
// Needs, from the including unit: <cstring>, kMaxVectors, FERROLUNE_INLINE,
// FERROLUNE_KEEP_APART, FERROLUNE_OPAQUE_POINTER, and kSteps: how many
// positions one turn of the block's loop takes (what suits the instruction
// set and GCC's register allocation best, found by benchmark).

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

// acc + (the lanes at p) * x, each product rounded on its own.
template <class V>
FERROLUNE_INLINE V add_product(V acc, const double* p, double x) {
  V prod = load<V>(p) * x;
  FERROLUNE_KEEP_APART(prod);
  return acc + prod;
}

// One block: K named accumulators of W = lanes-per-vector shifts each (an
// array of them would be kept in memory). Lane k of the block gathers
// dx[t] * w[t + k] for t = 0..len-1 in turn, onto what acc[k] held.
#define FERROLUNE_ACCUMULATORS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11)
//
// With M, the block also sums dx[t]^2 and w[t]^2 onto moments[0] and
// moments[1], one position after the other: the first block (shift 0, w
// the deviations of y) so gives sxx and syy, whose chains of additions then
// run beside the block's instead of before it.
template <class V, int K, bool M>
FERROLUNE_INLINE void block(const double* dx, const double* w, int len, double* acc,
                            double* moments) {
  constexpr int W = sizeof(V) / sizeof(double);
#define FERROLUNE_LOAD(j) V a##j = K > j ? load<V>(acc + W * j) : V{};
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
template <class V>
void deviations(const unsigned char* x, const unsigned char* y, int n, double mx, double my,
                double* dx, double* dy) {
  int i = 0;
#if defined(__GNUC__)
  constexpr int W = sizeof(V) / sizeof(double);
  typedef unsigned char Bytes __attribute__((vector_size(W)));
  for (; i + W <= n; i += W) {
    Bytes bx, by;
    std::memcpy(&bx, x + i, sizeof bx);
    std::memcpy(&by, y + i, sizeof by);
    const V ex = __builtin_convertvector(bx, V) - mx;
    const V ey = __builtin_convertvector(by, V) - my;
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
void run_block_of(int lanes, const double* dx, const double* w, int len, double* acc,
                  double* moments) {
  constexpr int W = sizeof(V) / sizeof(double);
  static_assert(kMaxVectors == 12, "one case per accumulator");
  switch (lanes / W) {
#define FERROLUNE_CASE(j) \
  case j + 1:             \
    block<V, j + 1, M>(dx, w, len, acc, moments); \
    break;
    FERROLUNE_ACCUMULATORS(FERROLUNE_CASE)
#undef FERROLUNE_CASE
  }
}

template <class V>
void run_block(int lanes, const double* dx, const double* w, int len, double* acc,
               double* moments) {
  if (moments) {
    run_block_of<V, true>(lanes, dx, w, len, acc, moments);
  } else {
    run_block_of<V, false>(lanes, dx, w, len, acc, moments);
  }
}
#undef FERROLUNE_ACCUMULATORS
