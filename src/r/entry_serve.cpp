// The HTTP front of serve_archive(): a listening socket and the server on
// it (core/http), held by external pointers. R takes each request with
// FerroluneServeNext() and answers it with FerroluneServeRespond(); the
// searches themselves are the package's own R functions.
#include <cstring>
#include <memory>
#include <string>

#include "core/http/http_server.h"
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
  delete s;  // stops the I/O thread, closes every connection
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

// Stops a server or closes a listening socket at once (not at the next
// garbage collection).
SEXP serve_stop(SEXP ptr, SEXP listener) {
  if (TYPEOF(ptr) == EXTPTRSXP) finalize_server(ptr);
  if (TYPEOF(listener) == EXTPTRSXP) finalize_listener(listener);
  return R_NilValue;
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
