// Reading a fuzz input as a sequence of fields, and exactly sized copies of
// the buffers the functions under test receive.
//
// Every buffer handed to a function is a heap block of exactly the size the
// caller promises (AddressSanitizer then flags a read one byte past it), and
// every count the fuzzer picks is passed through unchanged, negative ones
// included; a positive count is capped by the bytes the input still holds,
// so the buffer behind it can always be filled from the input.
#ifndef FERROLUNE_FUZZ_INPUT_H
#define FERROLUNE_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}

  size_t left() const { return left_; }

  uint8_t u8() { return static_cast<uint8_t>(take(1)); }
  uint16_t u16() { return static_cast<uint16_t>(take(2)); }
  uint64_t u64() { return take(8); }
  int32_t i32() { return static_cast<int32_t>(static_cast<uint32_t>(take(4))); }
  double f64() {
    const uint64_t bits = take(8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  // A count as a caller could pass it: any negative value stays as it is,
  // a positive one is at most the bytes left in the input.
  int count() {
    const int32_t c = i32();
    if (c <= 0) return c;
    return static_cast<size_t>(c) > left_ ? static_cast<int>(left_) : c;
  }

  // The next n bytes (fewer when the input ends; the rest reads as 0).
  void bytes(uint8_t* out, size_t n) {
    if (n == 0) return;
    const size_t k = n < left_ ? n : left_;
    if (k) std::memcpy(out, p_, k);
    if (n > k) std::memset(out + k, 0, n - k);
    p_ += k;
    left_ -= k;
  }

 private:
  // Little-endian, zero-filled past the end of the input.
  uint64_t take(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n && left_ > 0; ++i, ++p_, --left_)
      v |= static_cast<uint64_t>(*p_) << (8 * i);
    return v;
  }

  const uint8_t* p_;
  size_t left_;
};

// A heap block of exactly `n` bytes (n == 0 gives a block nothing may be
// read from), filled from the input.
class Block {
 public:
  Block(Input& in, size_t n) : data_(static_cast<uint8_t*>(std::malloc(n))), size_(n) {
    if (data_ == nullptr && n != 0) std::abort();
    in.bytes(data_, n);
  }
  ~Block() { std::free(data_); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

// Bytes needed behind a count: none for a count of 0 or less.
inline size_t span(int count) { return count > 0 ? static_cast<size_t>(count) : 0; }

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "MISMATCH: %s\n", what);
  std::abort();
}

inline void expect_same_double(double got, double want, const char* what) {
  if (std::memcmp(&got, &want, sizeof got) != 0) {
    std::fprintf(stderr, "MISMATCH: %s: got %.17g, want %.17g\n", what, got, want);
    std::abort();
  }
}

inline void expect_same_int(long long got, long long want, const char* what) {
  if (got != want) {
    std::fprintf(stderr, "MISMATCH: %s: got %lld, want %lld\n", what, got, want);
    std::abort();
  }
}

}  // namespace fuzz

#endif
