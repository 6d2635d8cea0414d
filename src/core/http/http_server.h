// A small HTTP/1.1 server for answering searches from other programs, run
// by the one thread that calls next() and respond(): next() polls the
// sockets (non-blocking), accepts, frames requests (request line, headers,
// a body of a given Content-Length) and returns the first whole one;
// respond() writes its answer at once. No thread of its own, so a request
// costs no hand-over between threads (each a wake-up the scheduler may
// delay on a busy machine), and a process busy answering accepts no
// connection that another process on the same socket could take. The
// server itself answers what cannot be a request (a malformed head, a body
// over the limit, a body without a length, a client too slow to send one)
// and tells next()'s caller about it, so that every request is logged.
//
// A connection carries one request at a time: its next request is read once
// the answer to the last one is written. Responses go out in one write, and
// sockets have Nagle's algorithm off, so that an answer never waits for the
// client's acknowledgement of an earlier packet.
#ifndef FERROLUNE_CORE_HTTP_HTTP_SERVER_H
#define FERROLUNE_CORE_HTTP_HTTP_SERVER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace ferrolune {
namespace http {

struct Limits {
  size_t max_body = 16u << 20;  // bytes of a request body
  size_t max_head = 64u << 10;  // bytes of the request line and headers
  int max_connections = 1024;   // more are accepted and closed at once
  int request_ms = 30000;       // a request must arrive whole within this
  int idle_ms = 60000;          // a kept-alive connection with no request
};

// What parse_head() makes of the bytes read so far.
struct Head {
  enum class State { kIncomplete, kComplete, kError };
  State state = State::kIncomplete;
  int error_status = 0;    // with kError: 400, 411, 413, 431, 501 or 505
  const char* error = "";  // with kError: why, a fixed text
  size_t head_bytes = 0;   // with kComplete: bytes up to the blank line
  std::string method;
  std::string target;  // as sent, query string included
  bool keep_alive = true;
  uint64_t content_length = 0;
  std::string authorization;
  std::string content_type;
};

// Parses the head of a request from the first `n` bytes of `data`. Lines end
// in CRLF (a bare LF is taken too). A head longer than `max_head` is an
// error (431); so are a malformed request line or header (400), a version
// other than HTTP/1.0 and 1.1 (505), a Transfer-Encoding (411 without a
// Content-Length: bodies must say their length; 400 with one) and
// conflicting Content-Lengths (400). A Content-Length over `max_body` is 413.
Head parse_head(const char* data, size_t n, size_t max_head, size_t max_body);

// One request, or (status != 0) a note of one the server answered itself.
struct Request {
  uint64_t id = 0;
  std::string method;
  std::string path;  // the target without its query string
  std::string authorization;
  std::string content_type;
  std::string remote;  // the client's address
  std::string body;
  int status = 0;  // nonzero: already answered with this status
  size_t answered_bytes = 0;
};

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A listening socket on `host` (a numeric IPv4 or IPv6 address, or
// "localhost"; names are never looked up) and `port` (0: any free port).
// Throws Error when it cannot listen.
class Listener {
 public:
  Listener(const std::string& host, int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class Server {
 public:
  // Serves on `listener`'s socket (which must outlive the server; several
  // processes may serve the same socket).
  Server(const Listener& listener, Limits limits);
  ~Server();  // closes every connection
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The next request, serving the sockets up to timeout_ms meanwhile;
  // false when none came.
  bool next(Request& out, int timeout_ms);
  // Answers request `id` (a connection that is gone is skipped); what one
  // write cannot send goes out during the next calls of next().
  void respond(uint64_t id, int status, const std::string& content_type, std::string body);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The reason phrase of a status code ("OK", "Not Found", ...).
const char* reason_phrase(int status);

}  // namespace http
}  // namespace ferrolune

#endif
