// Distances between many signatures at once, over packed storage. Plain C++:
// no R here, so the work can be split over threads and tested natively.
//
// A packed set holds n signatures: the "dct" values as 8 bytes each, least
// significant byte first, and each byte descriptor as one run of bytes per
// signature, back to back, with n + 1 offsets. Every value computed here is
// the one the single-pair routine gives for the same two signatures: the
// measures are those of measures.h, and the two fast loops below (dct and mw
// alone) are checked against them bit for bit.
#ifndef FERROLUNE_CORE_PAIRS_H
#define FERROLUNE_CORE_PAIRS_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/descriptors.h"
#include "core/measures.h"
#include "core/packed_set.h"

namespace ferrolune {

// A growable array of plain values. The standard containers would do, but
// their out-of-line instantiations are exported from the shared library
// (the standard namespace has default visibility); this one, declared here,
// stays hidden like the rest of the module. Throws std::bad_alloc.
template <typename T>
class PodBuffer {
  static_assert(std::is_trivially_copyable<T>::value, "plain values only");

 public:
  PodBuffer() = default;
  PodBuffer(const PodBuffer&) = delete;
  PodBuffer& operator=(const PodBuffer&) = delete;
  ~PodBuffer() { std::free(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  void reserve(size_t n) {
    if (n <= capacity_) return;
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = std::realloc(data_, n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = n;
  }
  // Grows by `n` values, left uninitialised; returns the first of them.
  T* extend(size_t n) {
    if (size_ + n > capacity_) reserve(size_ + n > 2 * capacity_ ? size_ + n : 2 * capacity_);
    T* p = data_ + size_;
    size_ += n;
    return p;
  }
  void push_back(T v) { *extend(1) = v; }
  void resize(size_t n) {
    reserve(n);
    size_ = n;
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// What to compute: the selected measures of the pairs (x[i], y[j]) of two
// sets, or of the pairs (x[i], x[j]) with i < j of one set.
//  - cross: out[m][i + j * x.n] is measure m of video_distance(x[i], y[j]);
//  - all pairs (y == null): out[m] is in the order of R's dist objects, the
//    pair (x[i], x[j]), i < j, at position i * n - i * (i + 1) / 2 + j - i - 1
//    (positions counted from 0), the earlier member first.
struct PairJob {
  const PackedSet* x = nullptr;
  const PackedSet* y = nullptr;
  int measures[kMeasureCount] = {0, 0, 0, 0};
  int n_measures = 0;
  double* out[kMeasureCount] = {nullptr, nullptr, nullptr, nullptr};

  bool all_pairs() const { return y == nullptr; }
  int64_t pair_count() const;
  // The job cut into pieces of about `chunk_pairs` pairs each.
  int64_t chunk_count(int64_t chunk_pairs) const;
  // Computes piece `c` of `chunk_count(chunk_pairs)`. Never throws.
  void run_chunk(int64_t c, int64_t chunk_pairs) const noexcept;
};

// The fast loops behind the dct-alone and mw-alone cases, exposed for tests:
// out[k * stride] for each target t in [t0, t1).
void dct_run(uint64_t q, const unsigned char* dct, int64_t t0, int64_t t1, double* out,
             int64_t stride);
void mw_run(const unsigned char* q, int q_len, const ByteColumn& mw, int64_t t0, int64_t t1,
            double* out, int64_t stride);

}  // namespace ferrolune

#endif
