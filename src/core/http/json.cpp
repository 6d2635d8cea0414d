/*
 * Reads JSON text into a tree by recursive descent and writes single numbers and strings back out
 * as JSON. Reading makes one forward pass: a value's first byte picks the routine that reads it,
 * and objects and arrays call back into the same choice for their children. These routines share
 * one read position and one failure reason; the first failure returns false through every level,
 * and the outermost call turns both into the error text. The writing functions keep no state and
 * append to the caller's string.
 */
#include "core/http/json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ferrolune {
namespace http {

namespace {

// The position stays within the n_ bytes, so n_ - at_ cannot wrap below zero and tells how many
// bytes are left. Each routine starts at the first byte of its item and, on success, stops just
// past the last one.
class Reader {
 public:
  // The bytes are borrowed, not copied, so they must outlive the reader. They need no terminating
  // NUL, as reads are bounded by n_.
  Reader(const char* data, size_t n) : p_(data), n_(n) {}

  bool document(Json* out, std::string* error) {
    space();
    if (!value(out, 0)) return failed(error);
    space();
    if (at_ < n_) {
      why_ = "text after the value";
      return failed(error);
    }
    return true;
  }

 private:
  // Offsets count from 1: empty input gives "the text ends before a value at byte 1". Because the
  // position is read here, a routine that fails must leave at_ where the message should point.
  bool failed(std::string* error) {
    *error = std::string(why_) + " at byte " + std::to_string(at_ + 1);
    return false;
  }
  bool fail(const char* why) {
    why_ = why;
    return false;
  }
  void space() {
    while (at_ < n_ && (p_[at_] == ' ' || p_[at_] == '\t' || p_[at_] == '\n' || p_[at_] == '\r'))
      ++at_;
  }
  bool word(const char* w) {
    const size_t len = std::strlen(w);
    // The length test comes first so that memcmp does not read past the end. What follows the word
    // is left to the caller: "truex" matches here and then fails in document() as text after the
    // value.
    if (n_ - at_ < len || std::memcmp(p_ + at_, w, len) != 0) return fail("an unknown word");
    at_ += len;
    return true;
  }

  // The depth is that of the enclosing container, 0 at the top. Only '{' and '[' add one, so 256
  // nested arrays are read and the 257th is refused, which also bounds the recursion.
  bool value(Json* out, int depth) {
    if (at_ >= n_) return fail("the text ends before a value");
    switch (p_[at_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out->type = Json::Type::kString;
        return string(&out->text);
      case 't':
        out->type = Json::Type::kBool;
        out->boolean = true;
        return word("true");
      case 'f':
        out->type = Json::Type::kBool;
        out->boolean = false;
        return word("false");
      case 'n':
        out->type = Json::Type::kNull;
        return word("null");
      // Anything else is tried as a number, so a stray byte such as 'x' or ']' is reported by
      // number() as a malformed value.
      default:
        out->type = Json::Type::kNumber;
        return number(&out->number);
    }
  }

  bool object(Json* out, int depth) {
    if (depth > kJsonMaxDepth) return fail("nested too deeply");
    out->type = Json::Type::kObject;
    ++at_;
    space();
    // The empty object is handled before the loop, since the loop insists on a name. That is also
    // why "{"a":1,}" fails: after a comma only a name will do.
    if (at_ < n_ && p_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      space();
      if (at_ >= n_ || p_[at_] != '"') return fail("a name expected");
      out->members.emplace_back();
      if (!string(&out->members.back().first)) return false;
      space();
      if (at_ >= n_ || p_[at_] != ':') return fail("':' expected");
      ++at_;
      space();
      // The pointer into members stays valid during the call, because the nested read fills only
      // that child and this vector grows again only on the next turn.
      if (!value(&out->members.back().second, depth)) return false;
      space();
      if (at_ < n_ && p_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < n_ && p_[at_] == '}') {
        ++at_;
        return true;
      }
      return fail("',' or '}' expected");
    }
  }

  bool array(Json* out, int depth) {
    if (depth > kJsonMaxDepth) return fail("nested too deeply");
    out->type = Json::Type::kArray;
    ++at_;
    space();
    if (at_ < n_ && p_[at_] == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      space();
      out->items.emplace_back();
      if (!value(&out->items.back(), depth)) return false;
      space();
      if (at_ < n_ && p_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < n_ && p_[at_] == ']') {
        ++at_;
        return true;
      }
      return fail("',' or ']' expected");
    }
  }

  bool digits() {
    const size_t from = at_;
    while (at_ < n_ && p_[at_] >= '0' && p_[at_] <= '9') ++at_;
    return at_ > from;
  }

  bool number(double* out) {
    const size_t from = at_;
    if (p_[at_] == '-') ++at_;
    // A leading zero stands alone: "01" ends as the number 0 after one byte, and the caller then
    // rejects the '1' that follows.
    if (at_ < n_ && p_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return fail("a malformed value");
    }
    if (at_ < n_ && p_[at_] == '.') {
      ++at_;
      if (!digits()) return fail("a malformed number");
    }
    if (at_ < n_ && (p_[at_] == 'e' || p_[at_] == 'E')) {
      ++at_;
      if (at_ < n_ && (p_[at_] == '+' || p_[at_] == '-')) ++at_;
      if (!digits()) return fail("a malformed number");
    }
    // strtod reads the digits checked above (a copy ends them), in the C
    // locale's form, which is JSON's.
    token_.assign(p_ + from, at_ - from);
    *out = std::strtod(token_.c_str(), nullptr);
    // Overflow such as 1e400 comes back from strtod as infinity. Values too small for a double are
    // not refused; 1e-400 is read as 0.
    if (std::isinf(*out)) {
      // Steps back so that the error names the number's first byte, not the one after it.
      at_ = from;
      return fail("a number beyond the range of doubles");
    }
    return true;
  }

  bool hex4(unsigned* out) {
    if (n_ - at_ < 4) return fail("a malformed \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = p_[at_ + static_cast<size_t>(k)];
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        return fail("a malformed \\u escape");
      // Each digit shifts the earlier ones up by four bits: "00e9" gives 0, 0, 0xE, then 0xE9.
      v = v << 4 | d;
    }
    at_ += 4;
    *out = v;
    return true;
  }

  // Splits the code point into six-bit groups behind a lead byte that tells the length: 0xE9
  // becomes C3 A9. Surrogates must be ruled out or combined beforehand, as they are not checked
  // here.
  static void put_utf8(std::string* s, unsigned cp) {
    if (cp < 0x80) {
      s->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // The length of the UTF-8 sequence at p_[at_] (a byte >= 0x80), 0 when
  // it is not one: overlong forms, surrogates and code points beyond
  // U+10FFFF are not.
  size_t utf8_length() const {
    const auto* u = reinterpret_cast<const unsigned char*>(p_ + at_);
    const size_t left = n_ - at_;
    // Tests the bound before the byte, so a sequence cut off by the end of the input counts as
    // invalid and is not read past.
    auto cont = [&](size_t k) { return k < left && (u[k] & 0xC0) == 0x80; };
    // Leads 0xC0 and 0xC1 could only encode values below 0x80, so the range starts at 0xC2.
    if (u[0] >= 0xC2 && u[0] <= 0xDF) return cont(1) ? 2 : 0;
    if (u[0] >= 0xE0 && u[0] <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (u[0] == 0xE0 && u[1] < 0xA0) return 0;   // overlong
      if (u[0] == 0xED && u[1] >= 0xA0) return 0;  // a surrogate
      return 3;
    }
    if (u[0] >= 0xF0 && u[0] <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (u[0] == 0xF0 && u[1] < 0x90) return 0;   // overlong
      if (u[0] == 0xF4 && u[1] >= 0x90) return 0;  // beyond U+10FFFF
      return 4;
    }
    return 0;
  }

  bool string(std::string* out) {
    ++at_;  // the opening quote
    for (;;) {
      // A run of plain bytes at once.
      size_t run = at_;
      while (run < n_) {
        // Unsigned, because where char is signed the bytes from 0x80 up would be negative and pass
        // for control characters.
        const unsigned char c = static_cast<unsigned char>(p_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out->append(p_ + at_, run - at_);
      at_ = run;
      if (at_ >= n_) return fail("a string without its closing quote");
      const unsigned char c = static_cast<unsigned char>(p_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return fail("a control character in a string");
      if (c >= 0x80) {
        const size_t len = utf8_length();
        if (len == 0) return fail("a string that is not UTF-8");
        out->append(p_ + at_, len);
        at_ += len;
        continue;
      }
      // An escape.
      ++at_;
      if (at_ >= n_) return fail("a string without its closing quote");
      const char e = p_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          unsigned cp;
          if (!hex4(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("a lone surrogate in a \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low;
            if (n_ - at_ < 2 || p_[at_] != '\\' || p_[at_ + 1] != 'u')
              return fail("a lone surrogate in a \\u escape");
            at_ += 2;
            if (!hex4(&low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("a lone surrogate in a \\u escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (cp == 0) return fail("a \\u0000 (NUL) in a string");
          put_utf8(out, cp);
          break;
        }
        default:
          // The escape letter was already consumed; stepping back makes the error point at it.
          --at_;
          return fail("an unknown escape in a string");
      }
    }
  }

  const char* p_;
  size_t n_;
  size_t at_ = 0;
  // Points only at string literals, so it needs no ownership.
  const char* why_ = "malformed";
  std::string token_;
};

}  // namespace

// Whatever the tree held before is dropped first. After a failure it may hold the part read so
// far, so use it only when the result is true.
bool parse_json(const char* data, size_t n, Json* out, std::string* error) {
  *out = Json();
  Reader r(data, n);
  return r.document(out, error);
}

void append_json_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[40];
  // Below 2^53 a whole number has at most 16 digits, so "%.0f" prints it exactly and without an
  // exponent.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
    out += buf;
    return;
  }
  // 0.1 reads back at 15 digits and is written "0.1"; 0.1 + 0.2 needs all 17,
  // "0.30000000000000004". Seventeen digits suffice for any double, so the last turn skips the
  // check.
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (digits == 17 || std::strtod(buf, nullptr) == v) break;
  }
  out += buf;
}

void append_json_string(std::string& out, const char* p, size_t n) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  size_t from = 0;
  for (size_t k = 0; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(p[k]);
    // Bytes that need no escape, those of UTF-8 sequences included, are only passed over here and
    // copied later as one run starting at from.
    if (c != '"' && c != '\\' && c >= 0x20) continue;
    out.append(p + from, k - from);
    from = k + 1;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(esc, 6);
    }
  }
  // Copies the run after the last escape, or the whole text when nothing needed one.
  out.append(p + from, n - from);
  out.push_back('"');
}

}  // namespace http
}  // namespace ferrolune
