// The five values of a distance vector, computed from two signatures that
// have already been read. Plain C++ over pointers and lengths: no R here, so
// the single-pair entry point and the batch routines share one definition.
//
// Each function takes the kernel table to compute with; callers leave it to
// the active one, the tests pass every table this CPU runs.
#ifndef FERROLUNE_MEASURES_H
#define FERROLUNE_MEASURES_H

#include <cstdint>
#include <functional>

#include "core/kernels/kernels.h"

namespace ferrolune {

// A read signature, borrowed: the 64-bit "dct" value and three byte
// sequences. Null pointers are allowed for empty sequences.
struct SignatureView {
  uint64_t dct;
  const unsigned char* mw;
  int mw_len;
  const unsigned char* rd;
  int rd_len;
  const unsigned char* hstrada;
  int hstrada_len;
};

// Element 2: fraction of differing "mw" bits, or -1 when the lengths differ
// or are 0.
double mw_distance(const unsigned char* a, int len_a, const unsigned char* b, int len_b,
                   const kernels::KernelTable& k = kernels::active_kernels());

// Element 3: 1 minus the peak cyclic correlation of the second "rd" shifted
// against the first, over the second's length. 1 when nothing correlates,
// including when the first sequence is shorter than the second (the missing
// bytes are never read).
double rd_distance(const unsigned char* a, int len_a, const unsigned char* b, int len_b,
                   const kernels::KernelTable& k = kernels::active_kernels());

// Element 4: sum of absolute differences over the positions both sequences
// have, kept in 64 bits so it is exact for any length.
int64_t hstrada_distance(const unsigned char* a, int len_a, const unsigned char* b, int len_b,
                         const kernels::KernelTable& k = kernels::active_kernels());

// All five elements: dct bits, mw, rd, hstrada, and the constant 0.
void distance_vector(const SignatureView& a, const SignatureView& b, double out[5],
                     const kernels::KernelTable& k = kernels::active_kernels());

// One long comparison that can be stopped. The rd peak of digests of n
// bytes costs n * n multiply-adds (a minute and more for a few hundred
// thousand bytes); these compute it over ranges of rd_range_shifts(n)
// shifts, about kRdRangeWork multiply-adds each (a few milliseconds), and
// call stop() between ranges. The peak is the largest of the ranges' peaks,
// so the value is rd_distance's to the last bit. They return false, with
// *out (or out) not all set, as soon as stop() returns true; true when done.
// Digests of up to 4096 bytes take one range and no call of stop(). (The
// tests give a smaller `range_work`, to cut short digests too.)
constexpr int64_t kRdRangeWork = int64_t{1} << 24;
int rd_range_shifts(int n, int64_t range_work = kRdRangeWork);
bool rd_distance_stoppable(const unsigned char* a, int len_a, const unsigned char* b, int len_b,
                           double* out, const std::function<bool()>& stop,
                           const kernels::KernelTable& k = kernels::active_kernels(),
                           int64_t range_work = kRdRangeWork);
bool distance_vector_stoppable(const SignatureView& a, const SignatureView& b, double out[5],
                               const std::function<bool()>& stop,
                               const kernels::KernelTable& k = kernels::active_kernels());

}  // namespace ferrolune

#endif
