// The HTTP front of serve_archive(): a listening socket and the server on
// it (core/http), held by external pointers. R takes each request with
// FerroluneServeNext() and answers it with FerroluneServeRespond(); the
// searches themselves are the package's own R functions.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/http/http_server.h"
#include "core/http/json.h"
#include "ph_export.h"
#include "r/entry.h"

namespace ferrolune {
namespace {

void finalize_listener(SEXP ptr) {
  auto* l = static_cast<http::Listener*>(R_ExternalPtrAddr(ptr));
  if (l == nullptr) return;
  R_ClearExternalPtr(ptr);
  delete l;
}

void finalize_server(SEXP ptr) {
  auto* s = static_cast<http::Server*>(R_ExternalPtrAddr(ptr));
  if (s == nullptr) return;
  R_ClearExternalPtr(ptr);
  delete s;  // closes every connection
}

template <typename T>
T& pointer_of(SEXP ptr, const char* what) {
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrAddr(ptr) == nullptr) throw InvalidArgument{what};
  return *static_cast<T*>(R_ExternalPtrAddr(ptr));
}

// An external pointer to `object`, deleted by `finalizer`, keeping `keep`
// alive as long as it lives.
template <typename T>
SEXP wrap(std::unique_ptr<T> object, R_CFinalizer_t finalizer, SEXP keep) {
  SEXP ptr = r_unwind_protect([&] { return R_MakeExternalPtr(nullptr, R_NilValue, keep); });
  ProtectScope scope;
  scope(ptr);
  r_unwind_protect([&] {
    R_RegisterCFinalizerEx(ptr, finalizer, TRUE);
    return R_NilValue;
  });
  R_SetExternalPtrAddr(ptr, object.release());
  return ptr;
}

SEXP failure_text(const char* what) {
  ProtectScope scope;
  SEXP out = alloc(STRSXP, 1, scope);
  set_string(out, 0, what, std::strlen(what));
  return out;
}

// A socket listening on host:port: list(pointer, port), or the reason it
// cannot, as one string. Several processes may serve on it.
SEXP serve_listen(SEXP host, SEXP port) {
  if (TYPEOF(host) != STRSXP || XLENGTH(host) != 1 || STRING_ELT(host, 0) == NA_STRING) {
    throw InvalidArgument{"expecting a host"};
  }
  const std::string h = Rf_translateCharUTF8(STRING_ELT(host, 0));
  const int p = int_arg(port, 0, 65535, "expecting a port");
  std::unique_ptr<http::Listener> listener;
  try {
    listener.reset(new http::Listener(h, p));
  } catch (const http::Error& e) {
    return failure_text(e.what());
  }
  const int bound = listener->port();
  ProtectScope scope;
  SEXP out = named_list({"pointer", "port"}, scope);
  SET_VECTOR_ELT(out, 0, wrap(std::move(listener), finalize_listener, R_NilValue));
  SET_VECTOR_ELT(out, 1, scalar_int(bound, scope));
  return out;
}

// Serves on a listening socket from this process: the server's pointer.
SEXP serve_start(SEXP listener, SEXP max_body) {
  const http::Listener& l = pointer_of<http::Listener>(listener, "expecting a listening socket");
  const double body = double_arg(max_body, "expecting a number of bytes");
  http::Limits limits;
  limits.max_body = body < 1 ? 1 : static_cast<size_t>(body);
  std::unique_ptr<http::Server> server;
  try {
    server.reset(new http::Server(l, limits));
  } catch (const http::Error& e) {
    return failure_text(e.what());
  }
  return wrap(std::move(server), finalize_server, listener);
}

// The next request within `timeout` ms, or NULL: list(id, method, path,
// authorization, content_type, remote, body (raw), status, bytes), with
// status nonzero for a request the server answered itself.
SEXP serve_next(SEXP ptr, SEXP timeout) {
  http::Server& server = pointer_of<http::Server>(ptr, "expecting a running server");
  const int ms = int_arg(timeout, 0, 60000, "expecting a time-out in milliseconds");
  http::Request r;
  if (!server.next(r, ms)) return R_NilValue;
  ProtectScope scope;
  SEXP out = named_list({"id", "method", "path", "authorization", "content_type", "remote", "body",
                         "status", "bytes"},
                        scope);
  SET_VECTOR_ELT(out, 0, scalar_real(static_cast<double>(r.id), scope));
  const std::string* texts[] = {&r.method, &r.path, &r.authorization, &r.content_type, &r.remote};
  for (int k = 0; k < 5; ++k) {
    SEXP s = alloc(STRSXP, 1, scope);
    set_string(s, 0, texts[k]->data(), texts[k]->size());
    SET_VECTOR_ELT(out, 1 + k, s);
  }
  SEXP body = alloc(RAWSXP, static_cast<R_xlen_t>(r.body.size()), scope);
  if (!r.body.empty()) std::memcpy(RAW(body), r.body.data(), r.body.size());
  SET_VECTOR_ELT(out, 6, body);
  SET_VECTOR_ELT(out, 7, scalar_int(r.status, scope));
  SET_VECTOR_ELT(out, 8, scalar_real(static_cast<double>(r.answered_bytes), scope));
  return out;
}

SEXP serve_respond(SEXP ptr, SEXP id, SEXP status, SEXP body) {
  http::Server& server = pointer_of<http::Server>(ptr, "expecting a running server");
  const double i = double_arg(id, "expecting a request id");
  const int s = int_arg(status, 100, 599, "expecting a status");
  if (TYPEOF(body) != RAWSXP) throw InvalidArgument{"expecting a raw body"};
  std::string text(reinterpret_cast<const char*>(RAW(body)), static_cast<size_t>(XLENGTH(body)));
  server.respond(static_cast<uint64_t>(i), s, "application/json", std::move(text));
  return R_NilValue;
}

// Whether this process's parent is no longer `parent` (it ended: a serving
// process then stops, whatever signal ended the one that started it).
SEXP serve_orphaned(SEXP parent) {
  const double p = double_arg(parent, "expecting a process id");
  return Rf_ScalarLogical(static_cast<double>(getppid()) != p ? TRUE : FALSE);
}

// Stops a server or closes a listening socket at once (not at the next
// garbage collection).
SEXP serve_stop(SEXP ptr, SEXP listener) {
  if (TYPEOF(ptr) == EXTPTRSXP) finalize_server(ptr);
  if (TYPEOF(listener) == EXTPTRSXP) finalize_listener(listener);
  return R_NilValue;
}

// ---------------------------------------------------------------------------
// JSON: the request body read into R values, the response's rows written.

// A JSON value as R holds it, protected by `scope`: an object a named list
// (its names UTF-8, repeated names kept), an array of numbers, of strings
// or of booleans (null among them: NA) a vector of that type, any other
// array a list (an empty one list()), a number a double, null NULL.
SEXP json_to_r(const http::Json& j, ProtectScope& scope) {
  using T = http::Json::Type;
  switch (j.type) {
    case T::kNull:
      return R_NilValue;
    case T::kBool:
      return scalar_lgl(j.boolean, scope);
    case T::kNumber:
      return scalar_real(j.number, scope);
    case T::kString: {
      SEXP out = alloc(STRSXP, 1, scope);
      set_string(out, 0, j.text.data(), j.text.size());
      return out;
    }
    case T::kObject: {
      const R_xlen_t n = static_cast<R_xlen_t>(j.members.size());
      SEXP out = alloc(VECSXP, n, scope);
      SEXP names = alloc(STRSXP, n, scope);
      for (R_xlen_t k = 0; k < n; ++k) {
        const auto& m = j.members[static_cast<size_t>(k)];
        set_string(names, k, m.first.data(), m.first.size());
        ProtectScope inner;
        SET_VECTOR_ELT(out, k, json_to_r(m.second, inner));
      }
      set_attr(out, R_NamesSymbol, names);
      return out;
    }
    case T::kArray:
      break;
  }
  // An array: one type of scalar (and nulls) makes a vector.
  T kind = T::kNull;
  bool uniform = !j.items.empty();
  for (const http::Json& e : j.items) {
    if (e.type == T::kNull) continue;
    if (e.type == T::kArray || e.type == T::kObject || (kind != T::kNull && e.type != kind)) {
      uniform = false;
      break;
    }
    kind = e.type;
  }
  const R_xlen_t n = static_cast<R_xlen_t>(j.items.size());
  if (uniform && kind == T::kNull) kind = T::kBool;  // only nulls: NA
  if (!uniform) {
    SEXP out = alloc(VECSXP, n, scope);
    for (R_xlen_t k = 0; k < n; ++k) {
      ProtectScope inner;
      SET_VECTOR_ELT(out, k, json_to_r(j.items[static_cast<size_t>(k)], inner));
    }
    return out;
  }
  if (kind == T::kNumber) {
    SEXP out = alloc(REALSXP, n, scope);
    double* v = REAL(out);
    for (R_xlen_t k = 0; k < n; ++k) {
      const http::Json& e = j.items[static_cast<size_t>(k)];
      v[k] = e.type == T::kNull ? NA_REAL : e.number;
    }
    return out;
  }
  if (kind == T::kString) {
    SEXP out = alloc(STRSXP, n, scope);
    for (R_xlen_t k = 0; k < n; ++k) {
      const http::Json& e = j.items[static_cast<size_t>(k)];
      if (e.type == T::kNull)
        SET_STRING_ELT(out, k, NA_STRING);
      else
        set_string(out, k, e.text.data(), e.text.size());
    }
    return out;
  }
  SEXP out = alloc(LGLSXP, n, scope);
  int* v = LOGICAL(out);
  for (R_xlen_t k = 0; k < n; ++k) {
    const http::Json& e = j.items[static_cast<size_t>(k)];
    v[k] = e.type == T::kNull ? NA_LOGICAL : e.boolean ? TRUE : FALSE;
  }
  return out;
}

bool is_utf8(const unsigned char* p, size_t n) {
  size_t k = 0;
  while (k < n) {
    const unsigned char c = p[k];
    size_t len = c < 0x80                   ? 1
                 : (c >= 0xC2 && c <= 0xDF) ? 2
                 : (c >= 0xE0 && c <= 0xEF) ? 3
                 : (c >= 0xF0 && c <= 0xF4) ? 4
                                            : 0;
    if (len == 0 || n - k < len) return false;
    for (size_t i = 1; i < len; ++i)
      if ((p[k + i] & 0xC0) != 0x80) return false;
    if (len == 3 && ((c == 0xE0 && p[k + 1] < 0xA0) || (c == 0xED && p[k + 1] >= 0xA0)))
      return false;
    if (len == 4 && ((c == 0xF0 && p[k + 1] < 0x90) || (c == 0xF4 && p[k + 1] >= 0x90)))
      return false;
    k += len;
  }
  return true;
}

// The body (raw) as R values: list(value), or why it cannot be read, one
// string.
SEXP serve_parse(SEXP body) {
  if (TYPEOF(body) != RAWSXP) throw InvalidArgument{"expecting a raw body"};
  const auto* p = RAW(body);
  const size_t n = static_cast<size_t>(XLENGTH(body));
  if (n > 0 && std::memchr(p, 0, n) != nullptr) return failure_text("the body holds a NUL byte");
  if (!is_utf8(p, n)) return failure_text("the body is not UTF-8");
  http::Json j;
  std::string error;
  if (!http::parse_json(reinterpret_cast<const char*>(p), n, &j, &error))
    return failure_text(("malformed JSON: " + error).c_str());
  ProtectScope scope;
  SEXP out = alloc(VECSXP, 1, scope);
  {
    ProtectScope inner;
    SET_VECTOR_ELT(out, 0, json_to_r(j, inner));
  }
  return out;
}

// The text of a string element as UTF-8 (R's translation when it is in
// another encoding).
void append_r_string(std::string& out, SEXP c) {
  if (c == NA_STRING) {
    out += "null";
    return;
  }
  const char* p = CHAR(c);
  size_t n = static_cast<size_t>(LENGTH(c));
  bool plain = Rf_getCharCE(c) == CE_UTF8;
  if (!plain) {
    plain = true;  // ASCII is UTF-8 already
    for (size_t k = 0; k < n && plain; ++k) plain = static_cast<unsigned char>(p[k]) < 0x80;
  }
  if (!plain) {
    r_unwind_protect([&] {
      p = Rf_translateCharUTF8(c);
      return R_NilValue;
    });
    n = std::strlen(p);
  }
  http::append_json_string(out, p, n);
}

// {"generation":<g>,"<key>":[{"<col>":<value>,...},...]} of the columns of
// `rows` (a list of equal-length integer, double, logical or character
// vectors with names), as raw bytes.
SEXP serve_rows_json(SEXP generation, SEXP key, SEXP rows) {
  const double g = double_arg(generation, "expecting a generation");
  if (TYPEOF(key) != STRSXP || XLENGTH(key) != 1) throw InvalidArgument{"expecting a key"};
  if (TYPEOF(rows) != VECSXP) throw InvalidArgument{"expecting the rows' columns"};
  SEXP names = Rf_getAttrib(rows, R_NamesSymbol);
  const R_xlen_t cols = XLENGTH(rows);
  if (TYPEOF(names) != STRSXP || XLENGTH(names) != cols) throw InvalidArgument{"expecting names"};
  R_xlen_t n = cols ? XLENGTH(VECTOR_ELT(rows, 0)) : 0;
  std::vector<std::string> keys(static_cast<size_t>(cols));
  for (R_xlen_t c = 0; c < cols; ++c) {
    SEXP v = VECTOR_ELT(rows, c);
    const int t = TYPEOF(v);
    if ((t != INTSXP && t != REALSXP && t != LGLSXP && t != STRSXP) || XLENGTH(v) != n)
      throw InvalidArgument{"expecting columns of one length"};
    std::string& k = keys[static_cast<size_t>(c)];
    if (c > 0) k.push_back(',');
    append_r_string(k, STRING_ELT(names, c));
    k.push_back(':');
  }
  std::string out = "{\"generation\":";
  http::append_json_number(out, g);
  out.push_back(',');
  append_r_string(out, STRING_ELT(key, 0));
  out += ":[";
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('{');
    for (R_xlen_t c = 0; c < cols; ++c) {
      out += keys[static_cast<size_t>(c)];
      SEXP v = VECTOR_ELT(rows, c);
      switch (TYPEOF(v)) {
        case INTSXP: {
          const int x = INTEGER(v)[i];
          if (x == NA_INTEGER)
            out += "null";
          else
            out += std::to_string(x);
          break;
        }
        case REALSXP:
          http::append_json_number(out, REAL(v)[i]);
          break;
        case LGLSXP: {
          const int x = LOGICAL(v)[i];
          out += x == NA_LOGICAL ? "null" : x ? "true" : "false";
          break;
        }
        default:
          append_r_string(out, STRING_ELT(v, i));
      }
    }
    out.push_back('}');
    poll_every(i);
  }
  out += "]}";
  ProtectScope scope;
  SEXP raw = alloc(RAWSXP, static_cast<R_xlen_t>(out.size()), scope);
  if (!out.empty()) std::memcpy(RAW(raw), out.data(), out.size());
  return raw;
}

}  // namespace
}  // namespace ferrolune

extern "C" PH_EXPORT SEXP FerroluneServeListen(SEXP host, SEXP port) {
  return ferrolune::entry([&] { return ferrolune::serve_listen(host, port); });
}

extern "C" PH_EXPORT SEXP FerroluneServeStart(SEXP listener, SEXP max_body) {
  return ferrolune::entry([&] { return ferrolune::serve_start(listener, max_body); });
}

extern "C" PH_EXPORT SEXP FerroluneServeNext(SEXP ptr, SEXP timeout) {
  return ferrolune::entry([&] { return ferrolune::serve_next(ptr, timeout); });
}

extern "C" PH_EXPORT SEXP FerroluneServeRespond(SEXP ptr, SEXP id, SEXP status, SEXP body) {
  return ferrolune::entry([&] { return ferrolune::serve_respond(ptr, id, status, body); });
}

extern "C" PH_EXPORT SEXP FerroluneServeStop(SEXP ptr, SEXP listener) {
  return ferrolune::entry([&] { return ferrolune::serve_stop(ptr, listener); });
}

extern "C" PH_EXPORT SEXP FerroluneServeParse(SEXP body) {
  return ferrolune::entry([&] { return ferrolune::serve_parse(body); });
}

extern "C" PH_EXPORT SEXP FerroluneServeRowsJson(SEXP generation, SEXP key, SEXP rows) {
  return ferrolune::entry([&] { return ferrolune::serve_rows_json(generation, key, rows); });
}

extern "C" PH_EXPORT SEXP FerroluneServeOrphaned(SEXP parent) {
  return ferrolune::entry([&] { return ferrolune::serve_orphaned(parent); });
}
