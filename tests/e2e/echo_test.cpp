// What reaches the handler and how its reply is framed: decoded paths, the log line, HEAD,
// Content-Length against chunked or close-delimited bodies, the sniffed Content-Type, methods,
// concurrent clients and IPv6.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

class EchoPath : public SharedServer {};
class EchoFraming : public SharedServer {};
class EchoClients : public SharedServer {};

// Every request of the table on one connection: each answered in full, the connection kept.
TEST_F(EchoPath, TargetToDecodedPath) {
  struct Case {
    std::string target;
    std::string path;
  };
  const Case cases[] = {
      {"/hello%20world?x=1", "/hello world"}, // decoded, query dropped
      {"http://example.com/a/b?q=1", "/a/b"}, // absolute form: what follows scheme and host
      {"/a/", "/a/"},                         // the trailing slash stays
      {"/a%2Fb", "/a/b"},                     // an encoded slash is clean as received
      {"/a+b", "/a+b"},                       // "+" is not a blank
      {"/a#b", "/a#b"},                       // "#" is an ordinary byte
      {"/a?", "/a"},                          // empty query
      {"/%3F%25?%3F", "/?%"},                 // escapes of "?" and "%" decode to themselves
      {"/%c3%A9%FF%80", "/\xc3\xa9\xff\x80"}, // any byte, UTF-8 or not, either case of hex
      {"/a%0Ab", "/a\nb"},                    // a line feed splits the log line
      {"/a%0D%09b", "/a\r\tb"},
      // The log line is built on the stack up to 512 bytes (27 fixed, the path, a line feed),
      // on the heap beyond.
      {"/" + std::string(483, 'a'), "/" + std::string(483, 'a')},
      {"/" + std::string(484, 'b'), "/" + std::string(484, 'b')},
      {"/" + std::string(1999, 'c') + "%0A", "/" + std::string(1999, 'c') + "\n"},
  };
  Client c;
  for (const auto &[target, path] : cases) {
    SCOPED_TRACE(target);
    c.send(get(target));
    EXPECT_EQ(mask_date(c.read_response().raw), echoed(path));
    EXPECT_EQ(log(), log_line(path));
  }
}

// The escape test decides the type over the first 512 bytes of the body, which are the 24 fixed
// bytes and the first 488 of the path.
TEST_F(EchoFraming, ContentTypeSniffedFromTheBody) {
  const std::string plain = "text/plain; charset=utf-8", binary = "application/octet-stream";
  struct Case {
    std::string target;
    std::string type;
  };
  std::vector<Case> cases;
  for (auto b : {"00", "01", "08", "0B", "0E", "1A", "1C", "1F"})
    cases.push_back({"/%" + std::string(b), binary});
  for (auto b : {"09", "0A", "0C", "0D", "1B", "7F", "80", "FF"})
    cases.push_back({"/%" + std::string(b), plain});
  cases.push_back({"/" + std::string(486, 'a') + "%00", binary}); // the NUL is body byte 512
  cases.push_back({"/" + std::string(487, 'a') + "%00", plain});  // and here byte 513
  cases.push_back({"/" + std::string(2000, 'a') + "%00", plain});
  Client c;
  for (const auto &[target, type] : cases) {
    SCOPED_TRACE(target.substr(target.size() - 3));
    c.send(get(target));
    auto r = c.read_response();
    EXPECT_EQ(r.field("Content-Type"), type);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  }
}

TEST_F(EchoFraming, HeadSendsTheFieldsOfTheReplyButNoBody) {
  Client c;
  c.send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(mask_date(c.read_response(true).raw),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 27\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\n");
  // No body bytes follow: the next response starts right after the head.
  c.send(get("/y"));
  EXPECT_EQ(mask_date(c.read_response().raw), echoed("/y"));
  EXPECT_EQ(log(), log_line("/x") + log_line("/y"));

  // A reply past 2048 bytes: neither Content-Length nor Transfer-Encoding, and still no body.
  std::string path = "/" + std::string(2023, 'h');
  c.send("HEAD " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(masked_head(c.read_response(true)),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
  c.send(get("/z"));
  EXPECT_EQ(mask_date(c.read_response().raw), echoed("/z"));
  EXPECT_EQ(log(), log_line(path) + log_line("/z"));
}

// Up to 2048 bytes of reply (a 2023-byte path) the body has a Content-Length; beyond, HTTP/1.1
// gets chunked framing and HTTP/1.0 a body that the close ends.
TEST_F(EchoFraming, LongRepliesAreChunkedOrCloseDelimited) {
  std::string fits = "/" + std::string(2022, 'a'), over = "/" + std::string(2023, 'b');
  Client c;
  c.send(get(fits));
  auto r = c.read_response();
  EXPECT_EQ(mask_date(r.raw), echoed(fits));
  EXPECT_EQ(r.field("Content-Length"), "2048");

  c.send(get(over));
  r = c.read_response();
  EXPECT_EQ(masked_head(r),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(r.body, reply(over));
  c.send(get("/next")); // the chunked body ended where the framing said
  EXPECT_EQ(mask_date(c.read_response().raw), echoed("/next"));

  Client old;
  old.send("GET " + over + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(mask_date(old.read_until_close()),
            "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                reply(over));
  EXPECT_TRUE(old.closed(0ms));
  EXPECT_EQ(log(), log_line(fits) + log_line(over) + log_line("/next") + log_line(over));
}

// The body is read past and dropped, even when it arrives after the response went out, and even
// when its bytes look like a request.
TEST_F(EchoFraming, PostBodyIsDroppedAndTheConnectionKept) {
  Client c;
  c.send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nGET ");
  EXPECT_EQ(mask_date(c.read_response().raw), echoed("/p"));
  c.send("/body\n" + get("/q"));
  EXPECT_EQ(mask_date(c.read_response().raw), echoed("/q"));
  EXPECT_TRUE(c.silent(50ms));
  EXPECT_EQ(log(), log_line("/p") + log_line("/q"));
}

TEST_F(EchoClients, EveryMethodReachesTheHandler) {
  Client c;
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE",
                             "PROPFIND", "M-SEARCH", "get", "X!#$%&'*+-.^_`|~9"}) {
    SCOPED_TRACE(method);
    c.send(method + " /m HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(mask_date(c.read_response().raw), echoed("/m"));
    EXPECT_EQ(log(), log_line("/m"));
  }
}

// Two long log lines written at the same time: each comes out whole.
TEST_F(EchoClients, ConcurrentRequestsLogWholeLines) {
  std::string a = "/" + std::string(200'000, 'a'), b = "/" + std::string(200'000, 'b');
  std::string ra = get(a), rb = get(b);
  Client ca, cb;
  ca.send(std::string_view(ra).substr(0, ra.size() - 1));
  cb.send(std::string_view(rb).substr(0, rb.size() - 1));
  ca.send("\n");
  cb.send("\n");
  EXPECT_EQ(ca.read_response().body, reply(a));
  EXPECT_EQ(cb.read_response().body, reply(b));
  auto logged = log();
  EXPECT_TRUE(logged == log_line(a) + log_line(b) || logged == log_line(b) + log_line(a))
      << "standard output is not the two whole lines (" << logged.size() << " bytes)";
}

TEST_F(EchoClients, Ipv6Loopback) {
  Client c("::1");
  c.send(get("/v6"));
  EXPECT_EQ(mask_date(c.read_response().raw), echoed("/v6"));
  EXPECT_EQ(log(), log_line("/v6"));
}

} // namespace
} // namespace e2e
