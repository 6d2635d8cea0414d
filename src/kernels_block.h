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
template <class V, int K>
FERROLUNE_INLINE void block(const double* dx, const double* w, int len, double* acc) {
  constexpr int W = sizeof(V) / sizeof(double);
#define FERROLUNE_LOAD(j) V a##j = K > j ? load<V>(acc + W * j) : V{};
  FERROLUNE_ACCUMULATORS(FERROLUNE_LOAD)
#undef FERROLUNE_LOAD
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
    }
  }
  for (; t < len; ++t) {
    const double xv = dx[t];
    const double* wp = w + t;
    FERROLUNE_ACCUMULATORS(FERROLUNE_STEP)
  }
#undef FERROLUNE_STEP
#define FERROLUNE_STORE(j) \
  if (K > j) std::memcpy(acc + W * j, &a##j, sizeof a##j);
  FERROLUNE_ACCUMULATORS(FERROLUNE_STORE)
#undef FERROLUNE_STORE
}

// Runs the block of lanes / W accumulators (1 to kMaxVectors).
template <class V>
void run_block(int lanes, const double* dx, const double* w, int len, double* acc) {
  constexpr int W = sizeof(V) / sizeof(double);
  static_assert(kMaxVectors == 12, "one case per accumulator");
  switch (lanes / W) {
#define FERROLUNE_CASE(j) \
  case j + 1:             \
    block<V, j + 1>(dx, w, len, acc); \
    break;
    FERROLUNE_ACCUMULATORS(FERROLUNE_CASE)
#undef FERROLUNE_CASE
  }
}
#undef FERROLUNE_ACCUMULATORS
