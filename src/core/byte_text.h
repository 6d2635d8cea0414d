// Signatures written as text: byte descriptors as blank-separated integers
// ("248 117 80 196"), hashes as hexadecimal text ("0x603d6da8755cb41e"), and
// the rules of each. Plain C++ over pointers and lengths; the tables of
// them are read by core/signature_table.h.
#ifndef FERROLUNE_CORE_BYTE_TEXT_H
#define FERROLUNE_CORE_BYTE_TEXT_H

#include <cstddef>
#include <cstdint>

namespace ferrolune {

struct TextSpan {
  const char* data = nullptr;
  size_t size = 0;
};

// Blanks separate the integers of a byte text: space, tab, CR, LF, VT, FF.
inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Number of blank-separated tokens in `text`.
int64_t count_byte_tokens(TextSpan text);

// A token is a byte when it is a decimal integer, with an optional sign,
// from -2147483647 to 2147483647 (R's integer range); its byte is the low 8
// bits of the value's two's-complement form, as for an integer vector
// (so 256 gives 0 and -1 gives 255).
bool parse_byte_token(const char* p, size_t n, unsigned char* byte);

// Writes the byte of each token of `text` to dst (count_byte_tokens(text)
// of them). Returns false, with dst partly written, when a token is not a
// byte.
bool parse_byte_text(TextSpan text, unsigned char* dst);

// Calls bad(ctx, token_number, token) for every token of `text` that is not
// a byte, token_number counting from 1.
void for_each_bad_token(TextSpan text, void (*bad)(void*, int64_t, TextSpan), void* ctx);

// A hash text as a file holds it: an optional "0x" or "0X", then 1 to 16
// hexadecimal digits and nothing else (blanks around it are allowed).
bool parse_hex_strict(TextSpan text, uint64_t* value);

// True when `text` is well-formed UTF-8 (ASCII included).
bool is_valid_utf8(TextSpan text);

// The text of the bytes bytes[0..n) as a file holds them: each in decimal,
// one space between. `out` has room for 4 * n characters; returns how
// many were written (no NUL).
size_t format_byte_text(const unsigned char* bytes, size_t n, char* out);

// The text of a hash as signatures carry it: "0x" and 16 lower-case
// hexadecimal digits, kHashTextSize characters (no NUL).
constexpr size_t kHashTextSize = 18;
void format_hash_text(uint64_t value, char out[kHashTextSize]);

}  // namespace ferrolune

#endif
