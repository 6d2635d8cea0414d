// hatol against two independent readings of the same text.
//
// Input: one flag byte (odd: a null pointer), then the text's bytes; the text
// is zero-terminated right after them and may hold earlier zero bytes.
#include "oracle/reference.h"
#include "ph_hexhash.h"
#include "text_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool null_text = in.u8() & 1;
  fuzz::Text text(in, in.left());
  const char* p = null_text ? nullptr : text.c_str();
  const uint64_t got = hatol(p);
  if (got != ref::hatol(p)) fuzz::fail("hatol against value*16+digit");
  if (got != ref::hatol_last16(p)) fuzz::fail("hatol against its last 16 digits");
  return 0;
}
