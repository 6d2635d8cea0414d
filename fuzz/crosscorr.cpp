// ph_crosscorr against a plain reference: the stored peak bit for bit and
// the result, for any count of y (negative ones included), any count of x
// (never consulted), any threshold and any previous value of the peak.
//
// Input: N = the count of y (32-bit, any sign), the count stored in x, the
// number of coefficients x holds beyond N (one byte), a flag byte (bit 0:
// null coefficient pointers when N <= 0), the previous peak and the
// threshold (doubles), then x's and y's coefficients, and last a shift at
// which to cut the shifts in two (32-bit, 0 when the input ends before it).
// x's block holds exactly N plus the extra coefficients, y's exactly N. Every kernel table's peak,
// whole and as the larger of the two halves of the shifts, must be the reference's too.
#include <cstdint>

#include "core/kernels/kernels.h"
#include "fuzz_input.h"
#include "oracle/reference.h"
#include "ph_bytehash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int n = in.count();
  const int x_count = in.i32();
  const size_t extra = in.u8();
  const uint8_t flags = in.u8();
  const double previous = in.f64();
  const double threshold = in.f64();
  fuzz::Block x(in, fuzz::span(n) + extra);
  fuzz::Block y(in, fuzz::span(n));
  const uint32_t cut = static_cast<uint32_t>(in.i32());

  const bool nulls = n <= 0 && (flags & 1);
  // The label is never read: a pointer that must not be followed.
  char* label = reinterpret_cast<char*>(static_cast<uintptr_t>(0x10));
  const ph_digest dx{label, nulls ? nullptr : x.data(), x_count};
  const ph_digest dy{label, nulls ? nullptr : y.data(), n};

  const double want = ref::crosscorr_peak(x.data(), y.data(), n);
  double peak = previous;
  const int result = ph_crosscorr(dx, dy, peak, threshold);
  fuzz::expect_same_double(peak, want, "stored peak");
  fuzz::expect_same_int(result, want > threshold ? 1 : 0, "result against threshold");
  if (!(want >= 0.0 && want <= 1.0 + 1e-12)) fuzz::fail("peak outside [0, 1]");
  for (const auto* k : ferrolune::kernels::available_tables()) {
    fuzz::expect_same_double(k->crosscorr_peak(x.data(), y.data(), n), want, k->name);
    if (n <= 0) continue;
    const int s = static_cast<int>(cut % static_cast<uint32_t>(n + 1));
    const double lo = k->crosscorr_peak_over(x.data(), y.data(), n, 0, s);
    const double hi = k->crosscorr_peak_over(x.data(), y.data(), n, s, n);
    fuzz::expect_same_double(lo > hi ? lo : hi, want, "larger of the two halves of the shifts");
  }
  return 0;
}
