// JSON for the HTTP front: a strict reader of request bodies (RFC 8259:
// no comments, no trailing commas, no NaN, UTF-8 checked, nesting bounded)
// into a small tree, and the writing of numbers and strings for responses.
// Plain C++, no R.
#ifndef FERROLUNE_CORE_HTTP_JSON_H
#define FERROLUNE_CORE_HTTP_JSON_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace ferrolune {
namespace http {

struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;                                   // kString: UTF-8, no NUL byte
  std::vector<Json> items;                            // kArray
  std::vector<std::pair<std::string, Json>> members;  // kObject, in order, repeats kept
};

constexpr int kJsonMaxDepth = 256;

// Parses the whole of data[0, n) as one JSON value (white space around it
// allowed). False with `error` (a fixed text and the byte offset) when it
// is not JSON: malformed, not UTF-8, a string holding \u0000, a number
// beyond the doubles' range, or nested deeper than kJsonMaxDepth.
bool parse_json(const char* data, size_t n, Json* out, std::string* error);

// Appends a double that reads back as the same double: whole numbers
// below 2^53 without a fraction, others with the fewest of 15 to 17
// significant digits that read back exactly; not finite: null.
void append_json_number(std::string& out, double v);

// Appends a JSON string of UTF-8 bytes: the quote, the backslash and the
// control characters escaped.
void append_json_string(std::string& out, const char* p, size_t n);

}  // namespace http
}  // namespace ferrolune

#endif
