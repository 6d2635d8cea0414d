#include "core/signature_writer.h"

#include <cstring>

namespace ferrolune {

namespace {

// The decimal text of each byte, and its length.
struct ByteTexts {
  char text[256][4];
  unsigned char size[256];
  ByteTexts() {
    for (int v = 0; v < 256; ++v) {
      int n = 0;
      if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
      text[v][n++] = static_cast<char>('0' + v % 10);
      size[v] = static_cast<unsigned char>(n);
    }
  }
};
const ByteTexts kBytes;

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
    bool quote = false;
    for (size_t k = 0; k < name.size && !quote; ++k) {
      const char c = name.data[k];
      quote = c == sep_ || c == '"' || c == '\n' || c == '\r';
    }
    if (!quote) {
      out_.write(name.data, name.size);
    } else {
      out_.write("\"", 1);
      const char* p = name.data;
      const char* end = p + name.size;
      while (p < end) {
        const void* q = std::memchr(p, '"', static_cast<size_t>(end - p));
        const char* stop = q ? static_cast<const char*>(q) + 1 : end;
        out_.write(p, static_cast<size_t>(stop - p));
        if (q) out_.write("\"", 1);  // doubled
        p = stop;
      }
      out_.write("\"", 1);
    }
    out_.write(&sep_, 1);
  }
  static const char kHex[] = "0123456789abcdef";
  char hex[18] = {'0', 'x'};
  for (int k = 0; k < 16; ++k) hex[2 + k] = kHex[(dct >> (60 - 4 * k)) & 0xF];
  out_.write(hex, 18);
  for (int c = 0; c < 3; ++c) {
    out_.write(&sep_, 1);
    const unsigned char* b = bytes[c];
    const int n = lengths[c];
    // Formatted a line buffer at a time (at most 4 characters a byte).
    int k = 0;
    while (k < n) {
      size_t o = 0;
      for (; k < n && o + 5 <= sizeof line_; ++k) {
        if (k > 0) line_[o++] = ' ';
        const unsigned v = b[k];
        std::memcpy(line_ + o, kBytes.text[v], 4);
        o += kBytes.size[v];
      }
      out_.write(line_, o);
    }
  }
  out_.write("\n", 1);
}

}  // namespace ferrolune
