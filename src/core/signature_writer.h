// Writing signatures as a delimited table, the form core/signature_table.h
// reads: a header, then one line per signature, every line ending with LF.
// Names are quoted (RFC 4180, quotes doubled) when they hold the
// separator, a quote or a line break, so that every UTF-8 name reads back
// as it was.
#ifndef FERROLUNE_CORE_SIGNATURE_WRITER_H
#define FERROLUNE_CORE_SIGNATURE_WRITER_H

#include <cstdint>

#include "core/byte_text.h"
#include "core/file_io.h"

namespace ferrolune {

class TableWriter {
 public:
  // Writes the header: "name" first when `named`, then dct, mw, rd, hstrada.
  TableWriter(AtomicFile& out, char sep, bool named);
  // One signature: `name` (ignored unless named), the hash, and the bytes of
  // mw, rd and hstrada.
  void row(TextSpan name, uint64_t dct, const unsigned char* const bytes[3], const int lengths[3]);

 private:
  AtomicFile& out_;
  char sep_;
  bool named_;
  char line_[4096];
};

}  // namespace ferrolune

#endif
