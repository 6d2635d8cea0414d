#include "core/signature_writer.h"

#include <cstring>

namespace ferrolune {

namespace {

// A text field, quoted (RFC 4180, quotes doubled) when it holds the
// separator, a quote or a line break.
void write_field(AtomicFile& out, TextSpan text, char sep) {
  bool quote = false;
  for (size_t k = 0; k < text.size && !quote; ++k) {
    const char c = text.data[k];
    quote = c == sep || c == '"' || c == '\n' || c == '\r';
  }
  if (!quote) {
    out.write(text.data, text.size);
    return;
  }
  out.write("\"", 1);
  const char* p = text.data;
  const char* end = p + text.size;
  while (p < end) {
    const void* q = std::memchr(p, '"', static_cast<size_t>(end - p));
    const char* stop = q ? static_cast<const char*>(q) + 1 : end;
    out.write(p, static_cast<size_t>(stop - p));
    if (q) out.write("\"", 1);  // doubled
    p = stop;
  }
  out.write("\"", 1);
}

}  // namespace

TableWriter::TableWriter(AtomicFile& out, char sep, bool named)
    : out_(out), sep_(sep), named_(named) {
  const char* const cols[] = {"name", "dct", "mw", "rd", "hstrada"};
  for (int c = named ? 0 : 1; c < 5; ++c) {
    if (c > (named ? 0 : 1)) out_.write(&sep_, 1);
    out_.write(cols[c], std::strlen(cols[c]));
  }
  out_.write("\n", 1);
}

void TableWriter::row(TextSpan name, uint64_t dct, const unsigned char* const bytes[3],
                      const int lengths[3]) {
  if (named_) {
    write_field(out_, name, sep_);
    out_.write(&sep_, 1);
  }
  char hex[kHashTextSize];
  format_hash_text(dct, hex);
  out_.write(hex, kHashTextSize);
  // The byte texts a line buffer at a time: a space, then at most 4
  // characters a byte.
  constexpr int kPerPiece = static_cast<int>((sizeof line_ - 1) / 4);
  for (int c = 0; c < 3; ++c) {
    out_.write(&sep_, 1);
    const unsigned char* b = bytes[c];
    const int n = lengths[c];
    for (int k = 0; k < n; k += kPerPiece) {
      const int m = n - k < kPerPiece ? n - k : kPerPiece;
      size_t o = 0;
      if (k > 0) line_[o++] = ' ';
      o += format_byte_text(b + k, static_cast<size_t>(m), line_ + o);
      out_.write(line_, o);
    }
  }
  out_.write("\n", 1);
}

}  // namespace ferrolune
