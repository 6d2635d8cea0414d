// A hash text as a caller hands it over: a heap block holding the chosen
// bytes and one terminating zero, and nothing after it.
#ifndef FERROLUNE_FUZZ_TEXT_BLOCK_H
#define FERROLUNE_FUZZ_TEXT_BLOCK_H

#include "fuzz_input.h"

namespace fuzz {

class Text {
 public:
  Text(Input& in, size_t n) : block_(in, n + 1) { block_.data()[n] = 0; }
  const char* c_str() { return reinterpret_cast<const char*>(block_.data()); }

 private:
  Block block_;
};

}  // namespace fuzz

#endif
