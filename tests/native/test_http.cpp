// The HTTP front's request framing, and a server answering over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/http/http_server.h"

namespace {

using ferrolune::http::Head;
using ferrolune::http::parse_head;

// Small default limits let short inputs reach both bounds: a 2000-byte header exceeds 1024 and a
// Content-Length of 101 exceeds 100. The text is often a temporary that is gone before the fields
// are compared, so the tests count on a Head that does not point into it.
Head parse(const std::string& text, size_t max_head = 1024, size_t max_body = 100) {
  return parse_head(text.data(), text.size(), max_head, max_body);
}

TEST(HttpHead, ReadsWhatAClientSends) {
  // The header names vary in case and the Authorization value has extra spaces on both sides,
  // which must be trimmed. Only 7 body bytes follow although 12 are announced: kComplete speaks of
  // the head alone.
  Head h = parse(
      "POST /near-duplicates?x=1 HTTP/1.1\r\nHost: a\r\ncontent-length: 12\r\n"
      "Authorization:  Bearer abc \r\nContent-Type: application/json\r\n\r\n{\"a\":1}");
  ASSERT_EQ(h.state, Head::State::kComplete);
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/near-duplicates?x=1");
  EXPECT_EQ(h.content_length, 12u);
  EXPECT_EQ(h.authorization, "Bearer abc");
  EXPECT_EQ(h.content_type, "application/json");
  EXPECT_TRUE(h.keep_alive);
  // The count runs through the blank line and leaves out the body, so it is also the offset of the
  // first body byte.
  EXPECT_EQ(h.head_bytes,
            std::string("POST /near-duplicates?x=1 HTTP/1.1\r\nHost: a\r\ncontent-length: 12\r\n"
                        "Authorization:  Bearer abc \r\nContent-Type: application/json\r\n\r\n")
                .size());
}

// HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 closes unless told to keep it. The
// last case also ends its lines with a bare LF and puts close second in a list.
TEST(HttpHead, KeepAliveFollowsTheVersionAndConnection) {
  struct Case {
    const char* text;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"GET / HTTP/1.1\nConnection: upgrade, close\n\n", false},
  };
  for (const Case& c : cases) {
    Head h = parse(c.text);
    ASSERT_EQ(h.state, Head::State::kComplete) << c.text;
    EXPECT_EQ(h.keep_alive, c.keep_alive) << c.text;
  }
}

TEST(HttpHead, IncompleteUntilTheBlankLine) {
  const std::string whole = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
  // Each proper prefix must ask for more rather than fail, since a read from a socket may end
  // anywhere, even between the last CR and LF.
  for (size_t n = 0; n < whole.size(); ++n) {
    EXPECT_EQ(parse(whole.substr(0, n)).state, Head::State::kIncomplete) << n;
  }
  EXPECT_EQ(parse(whole).state, Head::State::kComplete);
}

// The status tells the cases apart: a length of 20 nines does not fit 64 bits and is malformed
// (400), while 101 is well formed but over the limit (413). Chunked alone gets 411, chunked beside
// a Content-Length 400. The last row has no blank line, so an oversized head must be refused
// without waiting for its end.
TEST(HttpHead, RefusesWhatCannotBeFramed) {
  struct Case {
    std::string text;
    int status;
  } cases[] = {
      {"\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1 extra\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET health HTTP/1.1\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / FTP/1.0\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'a'), 431},
  };
  for (const Case& c : cases) {
    Head h = parse(c.text);
    ASSERT_EQ(h.state, Head::State::kError) << c.text.substr(0, 60);
    EXPECT_EQ(h.error_status, c.status) << c.text.substr(0, 60);
  }
  // Content-Length at the limit is taken.
  EXPECT_EQ(parse("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n").state, Head::State::kComplete);
}

// Sends the request, closes only the sending side, then reads until the server closes or the
// timeout makes recv fail, and returns what arrived. Checks here are EXPECT because a failing
// ASSERT returns no value and will not compile in a function that returns a string.
std::string exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{30, 0};  // a server that never answers fails the test, never hangs it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t got;
  while ((got = ::recv(fd, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<size_t>(got));
  ::close(fd);
  return out;
}

TEST(HttpServer, AnswersRequestsInOrderAndRefusesBadOnesItself) {
  // Port 0 lets the system pick a free port, which port() then reports to the client.
  ferrolune::http::Listener listener("127.0.0.1", 0);
  ASSERT_GT(listener.port(), 0);
  ferrolune::http::Limits limits;
  limits.max_body = 64;
  ferrolune::http::Server server(listener, limits);
  // Two requests pipelined on one connection, answered by this thread.
  std::thread client([&] {
    // Both requests go out in one send, so only Content-Length: 3 tells the server that the body
    // ends at abc and that GET starts a new request.
    std::string got = exchange(listener.port(),
                               "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                               "GET /b?q HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(got.find("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n"
                       "Connection: keep-alive\r\n\r\nfirst"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("Connection: close\r\n\r\nsecond"), std::string::npos) << got;
  });
  ferrolune::http::Request r;
  ASSERT_TRUE(server.next(r, 20000));
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/a");
  EXPECT_EQ(r.body, "abc");
  EXPECT_EQ(r.remote, "127.0.0.1");
  EXPECT_FALSE(server.next(r, 50)) << "the second waits for the first's answer";
  // The same r was passed to the next() that returned false, so this relies on that call leaving
  // the id in place.
  server.respond(r.id, 200, "application/json", "first");
  ASSERT_TRUE(server.next(r, 20000));
  // The target was /b?q; path carries it without the query.
  EXPECT_EQ(r.path, "/b");
  server.respond(r.id, 200, "application/json", "second");
  client.join();

  // The server works while its thread waits in next(): the refusal goes
  // out from there, and next() tells of it.
  std::string refused;
  std::thread refused_client([&] {
    // One byte over max_body, and no body is sent: the announced length alone must bring the
    // refusal.
    refused = exchange(listener.port(), "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n");
  });
  // The result is kept and the client joined before any ASSERT, because a failing one returns and
  // destroying a joinable thread ends the program. The join also makes it sound to read refused
  // here.
  const bool told = server.next(r, 20000);
  refused_client.join();
  ASSERT_TRUE(told);
  EXPECT_EQ(r.status, 413) << "what the server refused is told, for the log";
  EXPECT_EQ(refused.compare(0, 30, "HTTP/1.1 413 Payload Too Large"), 0) << refused;
}

TEST(HttpServer, ListensOnlyOnNumericAddresses) {
  EXPECT_THROW(ferrolune::http::Listener("example.org", 0), ferrolune::http::Error);
  // 70000 does not fit the 16 bits of a port; cut down to them it would become 4464 and bind
  // somewhere unasked.
  EXPECT_THROW(ferrolune::http::Listener("127.0.0.1", 70000), ferrolune::http::Error);
  ferrolune::http::Listener held("127.0.0.1", 0);
  EXPECT_THROW(ferrolune::http::Listener("127.0.0.1", held.port()), ferrolune::http::Error);
}

}  // namespace
