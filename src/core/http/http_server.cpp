/*
 * Parses HTTP request heads, opens the listening socket, and runs a poll loop that turns bytes
 * from many connections into whole requests. While its queue is empty, next() drives step(), which
 * accepts, reads and writes; read_from() collects bytes and frame() cuts a request off their front
 * and queues it. respond() finds the connection again by request id, and write_to() sends the
 * answer, then frames whatever the client had sent behind it. All state sits in Impl without a
 * lock, so one thread must make every call. Closing erases the Connection, so a reference to one
 * must not be used after a call that may close it.
 */
#include "core/http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

namespace ferrolune {
namespace http {

namespace {

// The characters of a method or header name. strchr() also matches the terminating zero of its
// list, so a zero byte has to be ruled out separately.
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Compares without regard to ASCII case, but lowers only `a`: `b` must already be in lower case,
// or its capitals match nothing.
bool iequals(const char* a, size_t n, const char* b) {
  if (std::strlen(b) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether the comma-separated header value holds `token` (lower case).
bool has_token(const std::string& value, const char* token) {
  // Each round takes the piece up to the next comma, or to the end of the value, and trims it:
  // "Upgrade, Close" gives "Upgrade" and then "Close", which matches "close". An empty value
  // yields one empty piece and ends the loop.
  size_t i = 0;
  while (i <= value.size()) {
    size_t j = value.find(',', i);
    if (j == std::string::npos) j = value.size();
    size_t a = i, b = j;
    while (a < b && (value[a] == ' ' || value[a] == '\t')) ++a;
    while (b > a && (value[b - 1] == ' ' || value[b - 1] == '\t')) --b;
    if (iequals(value.data() + a, b - a, token)) return true;
    i = j + 1;
  }
  return false;
}

// Builds the error result; the head's other fields keep their defaults. Only the pointer `why` is
// kept, so the text must outlive the Head, as a string literal does.
Head fail(int status, const char* why) {
  Head h;
  h.state = Head::State::kError;
  h.error_status = status;
  h.error = why;
  return h;
}

// The end of the line starting at `at` (the index of its LF), or npos.
size_t line_end(const char* data, size_t n, size_t at) {
  // The search stops at data + n, so the buffer needs no terminating zero; `at` must not be
  // greater than n.
  const void* p = std::memchr(data + at, '\n', n - at);
  return p == nullptr ? std::string::npos : static_cast<size_t>(static_cast<const char*>(p) - data);
}

// Takes plain digits only: no sign, no spaces, not empty. The cap of 19 digits keeps the sum from
// overflowing, since the largest, 9999999999999999999, is below 2^64 (about 1.8e19). `*out` is
// written only on success.
bool parse_length(const char* v, size_t n, uint64_t* out) {
  if (n == 0 || n > 19) return false;
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) {
    if (v[i] < '0' || v[i] > '9') return false;
    x = x * 10 + static_cast<uint64_t>(v[i] - '0');
  }
  *out = x;
  return true;
}

}  // namespace

// Keeps nothing between calls: frame() passes the whole buffer again after more bytes arrive, and
// the head is parsed from its start. The first loop only looks for the end of the head, so no
// field is examined until the head is all there.
Head parse_head(const char* data, size_t n, size_t max_head, size_t max_body) {
  // The blank line that ends the head, within max_head bytes.
  size_t end = std::string::npos;
  size_t scan = 0;
  // Bytes past max_head are not searched, so a blank line that lies beyond it counts as missing
  // and gives 431 below, even if it has already arrived.
  const size_t limit = n < max_head ? n : max_head;
  while (scan < limit) {
    size_t lf = line_end(data, limit, scan);
    if (lf == std::string::npos) break;
    size_t len = lf - scan;
    if (len == 0 || (len == 1 && data[scan] == '\r')) {
      if (scan == 0) return fail(400, "the request starts with a blank line");
      end = lf + 1;
      break;
    }
    scan = lf + 1;
  }
  if (end == std::string::npos) {
    if (n >= max_head) return fail(431, "the request's head is too large");
    // A default Head is in state kIncomplete, which tells frame() to wait for more bytes.
    return Head{};
  }
  Head h;
  h.head_bytes = end;
  // Request line: METHOD SP target SP HTTP/1.x
  size_t lf = line_end(data, end, 0);
  // The scan above found at least one LF before `end`, so this line end exists. For "GET /a?b
  // HTTP/1.1" sp1 becomes 3 and sp2 becomes 8, leaving "/a?b" between them.
  size_t len = lf;
  if (len > 0 && data[len - 1] == '\r') --len;
  const char* line = data;
  size_t sp1 = 0;
  while (sp1 < len && is_token_char(line[sp1])) ++sp1;
  if (sp1 == 0 || sp1 >= len || line[sp1] != ' ') return fail(400, "a malformed request line");
  size_t sp2 = sp1 + 1;
  while (sp2 < len && line[sp2] != ' ') {
    // Through unsigned char, bytes from 0x80 up compare as large values and pass; as a signed char
    // they would be negative and be refused as control characters.
    unsigned char c = static_cast<unsigned char>(line[sp2]);
    if (c <= 0x20 || c == 0x7f) return fail(400, "a malformed request line");
    ++sp2;
  }
  if (sp2 == sp1 + 1 || sp2 >= len) return fail(400, "a malformed request line");
  std::string version(line + sp2 + 1, len - sp2 - 1);
  if (version.find(' ') != std::string::npos) return fail(400, "a malformed request line");
  if (version == "HTTP/1.1") {
    h.keep_alive = true;
  } else if (version == "HTTP/1.0") {
    h.keep_alive = false;
  } else if (version.compare(0, 5, "HTTP/") == 0) {
    return fail(505, "only HTTP/1.0 and HTTP/1.1 are spoken here");
  } else {
    return fail(400, "a malformed request line");
  }
  h.method.assign(line, sp1);
  h.target.assign(line + sp1 + 1, sp2 - sp1 - 1);
  if (h.target[0] != '/') return fail(400, "the target must be a path");

  bool have_length = false, chunked = false;
  std::string connection;
  size_t at = lf + 1;
  while (at < end) {
    size_t e = line_end(data, end, at);
    size_t l = e - at;
    if (l > 0 && data[at + l - 1] == '\r') --l;
    if (l == 0) break;
    const char* f = data + at;
    if (f[0] == ' ' || f[0] == '\t') return fail(400, "folded header lines are not taken");
    size_t colon = 0;
    while (colon < l && is_token_char(f[colon])) ++colon;
    // The colon must follow the name directly: "Host : x" stops at the space and is refused.
    if (colon == 0 || colon >= l || f[colon] != ':') return fail(400, "a malformed header line");
    size_t a = colon + 1, b = l;
    while (a < b && (f[a] == ' ' || f[a] == '\t')) ++a;
    while (b > a && (f[b - 1] == ' ' || f[b - 1] == '\t')) --b;
    for (size_t i = a; i < b; ++i) {
      unsigned char c = static_cast<unsigned char>(f[i]);
      if ((c < 0x20 && c != '\t') || c == 0x7f) return fail(400, "a control character in a header");
    }
    std::string value(f + a, b - a);
    if (iequals(f, colon, "content-length")) {
      uint64_t v = 0;
      if (!parse_length(value.data(), value.size(), &v))
        return fail(400, "a malformed Content-Length");
      // A repeated header with an equal value is accepted. The comparison is by number, so "5" and
      // "05" agree.
      if (have_length && v != h.content_length) return fail(400, "conflicting Content-Lengths");
      have_length = true;
      h.content_length = v;
    } else if (iequals(f, colon, "transfer-encoding")) {
      // Only noted here, because a Content-Length may still follow and the status depends on
      // whether there is one.
      chunked = true;
    } else if (iequals(f, colon, "connection")) {
      connection = value;
    } else if (iequals(f, colon, "authorization")) {
      h.authorization = value;
    } else if (iequals(f, colon, "content-type")) {
      h.content_type = value;
    }
    at = e + 1;
  }
  if (chunked) {
    return have_length ? fail(400, "both a Transfer-Encoding and a Content-Length")
                       : fail(411, "the request needs a Content-Length");
  }
  // The version has set the default; the Connection header overrides it, so an HTTP/1.0 client can
  // ask to stay connected and an HTTP/1.1 client to be closed.
  if (has_token(connection, "close")) h.keep_alive = false;
  if (has_token(connection, "keep-alive")) h.keep_alive = true;
  // Decided from the head alone, before the body is collected. Past this check content_length is
  // at most max_body, which is a size_t, so frame() can cast it without loss.
  if (h.content_length > max_body) return fail(413, "the body is over the limit");
  h.state = Head::State::kComplete;
  return h;
}

// A status not listed still gives a complete status line: 429 is sent as "429 Unknown".
const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// ---------------------------------------------------------------------------
// The listening socket.

Listener::Listener(const std::string& host_in, int port) {
  std::string host = host_in == "localhost" ? "127.0.0.1" : host_in;
  // An IPv6 address may come in brackets: "[::1]" becomes "::1", the form inet_pton() reads.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  int family = AF_INET;
  // Checked before the casts to uint16_t, which would turn 65536 into 0 and so ask for any free
  // port.
  if (port < 0 || port > 65535) throw Error("the port must be from 0 to 65535");
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    addr_len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    addr_len = sizeof(sockaddr_in6);
  } else {
    throw Error("cannot listen on " + host_in +
                ": not a numeric address (names are not looked up)");
  }
  // Non-blocking because poll() may report a connection that another process takes first;
  // accept4() must then fail at once instead of stalling the loop.
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw Error(std::string("cannot make a socket: ") + std::strerror(errno));
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(fd_, 512) != 0) {
    // Saved first, as close() may change errno. The socket is closed by hand because the
    // destructor does not run for an object whose constructor throws.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw Error("cannot listen on " + host_in + " port " + std::to_string(port) + ": " +
                std::strerror(err));
  }
  // Reads back the address actually bound, so that port() gives the number the system chose when 0
  // was asked for.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------------------
// The server.

namespace {

using Clock = std::chrono::steady_clock;

// A connection is in one of three phases: reading (nothing to send, not waiting), waiting for
// respond(), or writing (out_at < out.size()). step() chooses its poll events and expire() its
// time limit by phase.
struct Connection {
  int fd = -1;
  std::string remote;
  std::string in;
  std::string out;
  size_t out_at = 0;
  bool waiting = false;      // a request of this connection is with next()'s caller
  bool close_after = false;  // close once `out` is written
  bool keep_alive = true;    // of the request being answered
  uint64_t request_id = 0;
  Clock::time_point last_activity;
  Clock::time_point request_start;  // of the bytes in `in`
};

// The client's numeric address without its port; "-" for a family other than IPv4 and IPv6.
std::string remote_of(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "-";
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof(text));
  } else if (addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text,
              sizeof(text));
  }
  return text;
}

// `why` goes into the JSON as it stands, so it must hold no quote, backslash or control character.
std::string error_body(int status, const char* why) {
  const char* cls =
      status == 413 || status == 431 ? "ferrolune_request_too_large" : "ferrolune_request_error";
  return std::string("{\"error\":\"") + cls + "\",\"message\":\"" + why + "\"}";
}

}  // namespace

struct Server::Impl {
  Limits limits;
  int listen_fd = -1;
  std::deque<Request> requests;  // framed, for next()
  // Keyed by the connection's own fd. A std::map keeps references to its other elements valid when
  // one is added or erased.
  std::map<int, Connection> conns;
  // Has an entry for a request from frame() until it is answered or its connection closes. Ids are
  // not reused while fd numbers are, so a late respond() cannot reach a newer connection that was
  // given the same fd.
  std::map<uint64_t, int> fd_of_request;
  uint64_t next_id = 1;
  Clock::time_point accept_after{};  // see step()

  void step(int timeout_ms);
  void accept_one();
  void read_from(Connection& c);
  void frame(Connection& c);
  void write_to(Connection& c);
  void answer(Connection& c, int status, const char* why);
  void close_conn(int fd);
  void expire(Clock::time_point now);
  void publish(Request r) { requests.push_back(std::move(r)); }
};

Server::Server(const Listener& listener, Limits limits) : impl_(new Impl) {
  impl_->limits = limits;
  impl_->listen_fd = listener.fd();
}

Server::~Server() {
  // Only the client sockets: the listening one belongs to the Listener.
  for (auto& kv : impl_->conns) ::close(kv.first);
}

bool Server::next(Request& out, int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // One step() can queue several requests; later calls return them from here without polling
    // again.
    if (!impl_->requests.empty()) {
      out = std::move(impl_->requests.front());
      impl_->requests.pop_front();
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Woken at least every 250 ms to close connections past their time.
    impl_->step(static_cast<int>(left < 0 ? 0 : left > 250 ? 250 : left));
    // Tested after the step, so a timeout of 0 still serves the sockets once.
    if (impl_->requests.empty() && Clock::now() >= deadline) return false;
  }
}

void Server::respond(uint64_t id, int status, const std::string& content_type, std::string body) {
  auto it = impl_->fd_of_request.find(id);
  if (it == impl_->fd_of_request.end()) return;  // its connection is gone
  const int fd = it->second;
  impl_->fd_of_request.erase(it);
  auto ct = impl_->conns.find(fd);
  if (ct == impl_->conns.end()) return;
  Connection& c = ct->second;
  c.out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
          "\r\nContent-Type: " + content_type +
          "\r\nContent-Length: " + std::to_string(body.size()) +
          (c.keep_alive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  c.out += body;
  c.out_at = 0;
  c.waiting = false;
  c.close_after = !c.keep_alive;
  impl_->write_to(c);  // most answers leave in this one write
}

// A process holding connections waits before it takes another, 5 ms for
// each it holds since it took the last: a burst of connections (a client's
// pool opening) spreads over the processes serving the socket, each taking
// one while it holds fewest, instead of going to whichever wakes first (16
// connections over 8 processes went 3, 3, 3, 2, 2, 2, 1, 0: the clients of
// a process with 3 wait for each other while one process idles).
constexpr int kAcceptWaitMs = 5;

void Server::Impl::step(int timeout) {
  std::vector<pollfd> fds;
  fds.reserve(conns.size() + 1);
  const Clock::time_point now = Clock::now();
  // A process with no connection accepts without waiting, whatever accept_after says.
  const bool accepting = conns.empty() || now >= accept_after;
  if (!accepting) {
    // The cast rounds down, so 1 ms is added: with 4.6 ms left, poll() sleeps 5 ms rather than
    // waking early at 4. The sleep is cut short at all because a connection pending meanwhile does
    // not wake this poll().
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(accept_after - now).count() + 1;
    if (wait < timeout) timeout = static_cast<int>(wait);
  }
  fds.push_back({listen_fd, static_cast<short>(accepting ? POLLIN : 0), 0});
  for (auto& kv : conns) {
    Connection& c = kv.second;
    // A waiting connection asks for no events, so bytes the client sends meanwhile stay in the
    // kernel. poll() reports POLLHUP and POLLERR even so, which is how a client's loss is noticed
    // during that time.
    short ev = 0;
    if (c.out_at < c.out.size())
      ev |= POLLOUT;
    else if (!c.waiting)
      ev |= POLLIN;
    fds.push_back({c.fd, ev, 0});
  }
  const int n = ::poll(fds.data(), fds.size(), timeout);
  if (n > 0) {
    // Accepting comes before the loop that may close connections. Otherwise a new connection could
    // be given the fd number of one just closed and be handled with that one's events.
    if (fds[0].revents & POLLIN) accept_one();
    for (size_t k = 1; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      auto it = conns.find(fds[k].fd);
      if (it == conns.end()) continue;
      Connection& c = it->second;
      if (fds[k].revents & POLLOUT) {
        write_to(c);
      } else if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) {
        read_from(c);
      }
    }
  }
  expire(Clock::now());
}

// A connection waiting for respond() has no limit here. An arriving request is timed from its
// first byte, so a client sending one byte every 10 s does not extend it: with request_ms at 30000
// it gets a 408 soon after 30 s. Unread answers and idle connections are timed from the last
// activity and closed without a message.
void Server::Impl::expire(Clock::time_point now) {
  auto since = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
  };
  // Collected first and handled afterwards, since answer() and close_conn() can erase from
  // `conns`, which would invalidate the loop's iterator.
  std::vector<int> late, idle;
  for (auto& kv : conns) {
    Connection& c = kv.second;
    if (c.waiting) continue;
    if (c.out_at < c.out.size()) {
      if (since(c.last_activity) > limits.request_ms) idle.push_back(c.fd);  // not reading
    } else if (!c.in.empty() && since(c.request_start) > limits.request_ms) {
      late.push_back(c.fd);
    } else if (c.in.empty() && since(c.last_activity) > limits.idle_ms) {
      idle.push_back(c.fd);
    }
  }
  for (int fd : late) {
    auto it = conns.find(fd);
    if (it != conns.end()) answer(it->second, 408, "the request did not arrive in time");
  }
  for (int fd : idle) close_conn(fd);
}

// One connection a wake-up: processes serving the same socket each take a
// share of the connections instead of the first awake taking them all (and
// a process busy answering takes none).
void Server::Impl::accept_one() {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  int fd =
      ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;  // EAGAIN (another process took it), or a failed accept
  // Over the limit the connection is still accepted, which takes it off the queue; left there, it
  // would make poll() report the listening socket again and again.
  if (static_cast<int>(conns.size()) >= limits.max_connections) {
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  Connection c;
  c.fd = fd;
  c.remote = remote_of(addr);
  const Clock::time_point now = Clock::now();
  c.last_activity = c.request_start = now;
  conns.emplace(fd, std::move(c));
  // The size already includes the new connection: after the first the wait is 5 ms, after the
  // third 15 ms.
  accept_after = now + std::chrono::milliseconds(kAcceptWaitMs * conns.size());
}

// Destroys the Connection, so references to it end here. Dropping the id makes a later respond()
// to its request do nothing; a request still queued is handed to next()'s caller all the same.
void Server::Impl::close_conn(int fd) {
  auto it = conns.find(fd);
  if (it == conns.end()) return;
  if (it->second.waiting) fd_of_request.erase(it->second.request_id);
  ::close(fd);
  conns.erase(it);
}

void Server::Impl::read_from(Connection& c) {
  char buf[65536];
  for (;;) {
    ssize_t got = ::recv(c.fd, buf, sizeof(buf), 0);
    if (got > 0) {
      // The request's time starts with its first bytes and is not moved by later ones.
      if (c.in.empty()) c.request_start = Clock::now();
      c.in.append(buf, static_cast<size_t>(got));
      c.last_activity = Clock::now();
      // Never hold more than one request's worth.
      if (c.in.size() > limits.max_head + limits.max_body) break;
      // A read that did not fill the buffer has most likely emptied the socket, which saves a
      // further recv(). If more has come, the next poll() reports it.
      if (static_cast<size_t>(got) < sizeof(buf)) break;
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    close_conn(c.fd);  // closed by the client, or a failed read
    return;
  }
  frame(c);
}

// Hands on the request at the front of c.in when it is whole.
void Server::Impl::frame(Connection& c) {
  if (c.waiting || c.out_at < c.out.size() || c.in.empty()) return;
  Head h = parse_head(c.in.data(), c.in.size(), limits.max_head, limits.max_body);
  if (h.state == Head::State::kIncomplete) return;
  if (h.state == Head::State::kError) {
    answer(c, h.error_status, h.error);
    return;
  }
  // Head and body together are at most max_head + max_body, so read_from()'s cap cannot keep a
  // request from becoming whole. With a 120-byte head and a length of 50, 150 buffered bytes leave
  // 30 and wait; 170 are enough.
  if (c.in.size() - h.head_bytes < h.content_length) return;
  Request r;
  r.id = next_id++;
  r.method = std::move(h.method);
  size_t q = h.target.find('?');
  r.path = h.target.substr(0, q);
  r.authorization = std::move(h.authorization);
  r.content_type = std::move(h.content_type);
  r.remote = c.remote;
  r.body = c.in.substr(h.head_bytes, static_cast<size_t>(h.content_length));
  // Bytes behind this request stay in c.in until write_to() has sent the answer and calls frame()
  // again.
  c.in.erase(0, h.head_bytes + static_cast<size_t>(h.content_length));
  c.request_start = Clock::now();
  c.waiting = true;
  c.keep_alive = h.keep_alive;
  c.request_id = r.id;
  fd_of_request[r.id] = c.fd;
  publish(std::move(r));
}

// The server's own answer to what cannot be served; the connection closes
// after it (what follows on it cannot be framed).
void Server::Impl::answer(Connection& c, int status, const char* why) {
  std::string body = error_body(status, why);
  c.out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
  c.out_at = 0;
  c.close_after = true;
  c.in.clear();
  Request note;
  note.id = next_id++;
  note.status = status;
  note.remote = c.remote;
  note.answered_bytes = body.size();
  publish(std::move(note));
  write_to(c);
}

// Sends until done or until the socket takes no more; out_at then marks the rest, and step() polls
// for POLLOUT to continue. The connection may be gone on return, so callers make this their last
// use of `c`.
void Server::Impl::write_to(Connection& c) {
  while (c.out_at < c.out.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
    // which by default ends the process.
    ssize_t put = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
    if (put > 0) {
      c.out_at += static_cast<size_t>(put);
      c.last_activity = Clock::now();
      continue;
    }
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    close_conn(c.fd);
    return;
  }
  c.out.clear();
  c.out_at = 0;
  if (c.close_after) {
    ::shutdown(c.fd, SHUT_WR);
    close_conn(c.fd);
    return;
  }
  // Needed because poll() reports only bytes still in the socket: a whole request already in c.in
  // would otherwise lie there until the client sent more.
  frame(c);  // a request sent behind the last one
}

}  // namespace http
}  // namespace ferrolune
