// Bytes collected in pieces of bounded size, for results whose size is
// known only at the end: appending never copies what was collected, and
// moving it out releases each piece once copied, so that the peak is the
// result plus one piece. The pieces are mapped from the system directly
// (POSIX mmap), so that a piece released is memory given back at once, not
// kept by the allocator for later.
#ifndef FERROLUNE_CORE_CHUNKED_BUFFER_H
#define FERROLUNE_CORE_CHUNKED_BUFFER_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace ferrolune {

class ChunkedBuffer {
 public:
  explicit ChunkedBuffer(size_t piece = size_t{4} << 20) : piece_(piece) {}
  ~ChunkedBuffer() {
    for (Chunk& c : chunks_) release(c);
  }
  ChunkedBuffer(const ChunkedBuffer&) = delete;
  ChunkedBuffer& operator=(const ChunkedBuffer&) = delete;

  uint64_t size() const { return size_; }

  // Appends n bytes, split across pieces as they fill.
  void append(const void* p, size_t n) {
    const unsigned char* s = static_cast<const unsigned char*>(p);
    while (n > 0) {
      if (chunks_.empty() || chunks_.back().used == chunks_.back().cap) add_piece(piece_);
      Chunk& c = chunks_.back();
      const size_t k = n < c.cap - c.used ? n : c.cap - c.used;
      std::memcpy(c.data + c.used, s, k);
      c.used += k;
      s += k;
      n -= k;
      size_ += k;
    }
  }

  // Appends n bytes kept together in one piece, to be read back by take().
  void append_whole(const void* p, size_t n) {
    if (chunks_.empty() || chunks_.back().cap - chunks_.back().used < n) {
      add_piece(n > piece_ ? n : piece_);
    }
    Chunk& c = chunks_.back();
    if (n > 0) std::memcpy(c.data + c.used, p, n);
    c.used += n;
    size_ += n;
  }

  // Copies every byte to dst (size() of them) and releases the pieces.
  void drain(unsigned char* dst) {
    for (Chunk& c : chunks_) {
      if (c.used > 0) std::memcpy(dst, c.data, c.used);
      dst += c.used;
      release(c);
    }
    chunks_.clear();
    size_ = 0;
  }

  // The next n bytes appended with append_whole(), in order; the pieces
  // read past are released.
  const unsigned char* take(size_t n) {
    while (at_ < chunks_.size() && offset_ + n > chunks_[at_].used) {
      release(chunks_[at_]);
      ++at_;
      offset_ = 0;
    }
    if (at_ == chunks_.size()) return nullptr;  // only for n == 0 past the end
    const unsigned char* p = chunks_[at_].data + offset_;
    offset_ += n;
    return p;
  }

 private:
  struct Chunk {
    unsigned char* data = nullptr;
    size_t cap = 0, used = 0;
  };
  void add_piece(size_t cap) {
    chunks_.reserve(chunks_.size() + 1);  // no throw once mapped
    Chunk c;
    c.cap = cap > 0 ? cap : 1;
    void* p = ::mmap(nullptr, c.cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    c.data = static_cast<unsigned char*>(p);
    chunks_.push_back(c);
  }
  static void release(Chunk& c) {
    if (c.data != nullptr) ::munmap(c.data, c.cap);
    c.data = nullptr;
  }
  size_t piece_;
  std::vector<Chunk> chunks_;
  uint64_t size_ = 0;
  size_t at_ = 0, offset_ = 0;
};

}  // namespace ferrolune

#endif
