#include "measures.h"

#include "kernels.h"
#include "ph_bytehash.h"
#include "ph_hexhash.h"

namespace ferrolune {

double mw_distance(const unsigned char* a, int len_a, const unsigned char* b, int len_b) {
  // Nothing is written through the hashes; the exported signature is simply
  // not const-qualified.
  return ph_hammingdistance2(const_cast<unsigned char*>(a), len_a, const_cast<unsigned char*>(b),
                             len_b);
}

double rd_distance(const unsigned char* a, int len_a, const unsigned char* b, int len_b) {
  if (len_a < len_b) return 1.0;
  // The peak ph_crosscorr stores, without building the digest records.
  return 1.0 - kernels::crosscorr_peak(a, b, len_b);
}

int64_t hstrada_distance(const unsigned char* a, int len_a, const unsigned char* b, int len_b) {
  return kernels::abs_diff_sum(a, b, len_a < len_b ? len_a : len_b);
}

void distance_vector(const SignatureView& a, const SignatureView& b, double out[5]) {
  out[0] = static_cast<double>(ph_hamming_distance_64bit(a.dct, b.dct));
  out[1] = mw_distance(a.mw, a.mw_len, b.mw, b.mw_len);
  out[2] = rd_distance(a.rd, a.rd_len, b.rd, b.rd_len);
  out[3] = static_cast<double>(hstrada_distance(a.hstrada, a.hstrada_len, b.hstrada, b.hstrada_len));
  out[4] = 0.0;
}

}  // namespace ferrolune
