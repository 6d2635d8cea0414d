// Reading the two R arguments of VideoDistance into VideoSignature records.
#ifndef FERROLUNE_SIGNATURE_H
#define FERROLUNE_SIGNATURE_H

#include <cstddef>
#include <memory>

#include "r/guard.h"
#include "r/read_failure.h"

namespace ferrolune {

// A sequence of bytes with room for typical descriptors inline; longer ones
// go to the heap (std::bad_alloc when that fails).
class ByteSeq {
 public:
  ByteSeq() = default;
  ByteSeq(const ByteSeq&) = delete;
  ByteSeq& operator=(const ByteSeq&) = delete;
  // Makes room for n bytes, discarding the contents.
  unsigned char* resize(int n);
  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  int size() const { return size_; }

 private:
  static constexpr int kInline = 256;
  unsigned char inline_[kInline];
  std::unique_ptr<unsigned char[]> heap_;
  unsigned char* data_ = inline_;
  int size_ = 0;
};

// One signature once read. `dct` points at the bytes of the "dct" string,
// which the argument (or the list made from it, protected by the reader's
// scope) keeps alive for the call.
struct VideoSignature {
  const char* dct = nullptr;
  ByteSeq mw;
  ByteSeq rd;
  ByteSeq hstrada;
};

// The steps of reading one argument, shared by the single-pair routine and
// the reading of signature sets. Each throws ReadError, std::bad_alloc or
// RUnwind; R objects they create stay protected by `scope`.

// A signature's list and its names, looked up once for the elements.
struct SignatureList {
  SEXP list;
  SEXP names;  // Rf_getAttrib(list, R_NamesSymbol)
};

// The argument itself when it is a list, otherwise the value of as.list(x)
// (R warnings raised on the way are re-issued to the caller).
SignatureList as_list(SEXP value, ProtectScope& scope);

// The element `name` ("mw", "hstrada" or "rd") as an integer vector: used as
// it is when it is one, coerced by R from logical, double, complex and raw
// (R's own warnings included).
SEXP integer_descriptor(const SignatureList& list, const char* name, ProtectScope& scope);

// The text of the element "dct".
const char* text_descriptor(const SignatureList& list, ProtectScope& scope);

// Writes XLENGTH(ints) bytes to `dst`, each the low 8 bits of the element's
// two's-complement form.
void copy_bytes(SEXP ints, unsigned char* dst);

// Reads `a` into `first` and `b` into `second`, in the order callers rely on
// (both list conversions, then every integer descriptor of a then b, then
// a's "dct", then b's). R objects created on the way stay protected by
// `scope`, which must outlive the records. Throws ReadError, std::bad_alloc
// or RUnwind.
void read_video_signatures(SEXP a, SEXP b, ProtectScope& scope, VideoSignature& first,
                           VideoSignature& second);

}  // namespace ferrolune

#endif
