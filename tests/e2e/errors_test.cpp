// What the HTTP layer answers by itself, before any request reaches the handler: refused
// requests, the "*" target and redirects to the clean path.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

using namespace std::string_literals;

class Errors : public SharedServer {};
class Routing : public SharedServer {};

#define FIELDS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
#define REASONED(code, text, reason)                                                               \
  "HTTP/1.1 " code " " text ": " reason FIELDS code " " text ": " reason

const std::string bad_request = "HTTP/1.1 400 Bad Request" FIELDS "400 Bad Request";
const std::string behind = get("/behind");

// Sends `request` with another one pipelined behind it, and returns all that arrives until the
// server closes the connection (failing the test if it does not).
std::string answer_and_close(const std::string &request) {
  Client c;
  c.send(request + behind);
  auto all = c.read_until_close();
  EXPECT_TRUE(c.closed(0ms)) << "the connection is still open";
  return all;
}

// Each refused request gets its fixed response and the connection is closed; the request behind
// it is never answered and nothing is logged.
TEST_F(Errors, RefusedRequestsGetTheirFixedResponse) {
  struct Case {
    std::string request;
    std::string response;
  };
  const Case cases[] = {
      // malformed request line
      {"GET /\r\nHost: t\r\n\r\n", bad_request},
      {"GET  / HTTP/1.1\r\nHost: t\r\n\r\n", bad_request},
      {"GET / HTTP/1.1 \r\nHost: t\r\n\r\n", bad_request},
      {"GET / HTTP/1.x\r\nHost: t\r\n\r\n", bad_request},
      {"GET / http/1.1\r\nHost: t\r\n\r\n", bad_request},
      {"GE(T / HTTP/1.1\r\nHost: t\r\n\r\n", bad_request},
      {"\x01 / HTTP/1.1\r\nHost: t\r\n\r\n", bad_request},
      // a target that is not a valid request URI
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", bad_request},
      {"GET /a%2 HTTP/1.1\r\nHost: t\r\n\r\n", bad_request},
      {"GET /%zz HTTP/1.0\r\n\r\n", bad_request},
      {"GET a/b HTTP/1.1\r\nHost: t\r\n\r\n", bad_request},
      {"GET /a\x01z HTTP/1.1\r\nHost: t\r\n\r\n", bad_request},
      {"GET /a\0z HTTP/1.1\r\nHost: t\r\n\r\n"s, bad_request},
      {"GET /a\x7fz HTTP/1.1\r\nHost: t\r\n\r\n", bad_request},
      {"GET /a\tz HTTP/1.1\r\nHost: t\r\n\r\n", bad_request},
      // malformed header block
      {"GET / HTTP/1.1\r\nHost: t\r\nNo colon\r\n\r\n", bad_request},
      {"GET / HTTP/1.1\r\nHost: t\r\nX: a\r\n folded\r\n\r\n", bad_request},
      // reasoned refusals
      {"GET / HTTP/1.1\r\n\r\n", REASONED("400", "Bad Request", "missing required Host header")},
      {"GET / HTTP/1.1\r\nhost: a b\r\n\r\n",
       REASONED("400", "Bad Request", "malformed Host header")},
      {"GET / HTTP/1.1\r\nHost: a:8o\r\n\r\n",
       REASONED("400", "Bad Request", "malformed Host header")},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n",
       REASONED("400", "Bad Request", "malformed Host header")},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
       REASONED("400", "Bad Request", "malformed Host header")},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       REASONED("400", "Bad Request", "malformed Host header")},
      {"GET / HTTP/1.1\r\nHost: t\r\nBad Name: x\r\n\r\n",
       REASONED("400", "Bad Request", "invalid header name")},
      {"GET / HTTP/1.1\r\nHost: t\r\nX : x\r\n\r\n",
       REASONED("400", "Bad Request", "invalid header name")},
      {"GET / HTTP/1.1\r\nHost: t\r\n: x\r\n\r\n",
       REASONED("400", "Bad Request", "invalid header name")},
      {"GET / HTTP/1.1\r\nHost: t\r\nX\xc3\xa9: x\r\n\r\n",
       REASONED("400", "Bad Request", "invalid header name")},
      {"GET / HTTP/1.1\r\nHost: t\r\nX: a\x01z\r\n\r\n",
       REASONED("400", "Bad Request", "invalid header value")},
      {"GET / HTTP/1.1\r\nHost: t\r\nX: a\x7fz\r\n\r\n",
       REASONED("400", "Bad Request", "invalid header value")},
      {"GET / HTTP/1.1\r\nHost: t\r\nX: a\rz\r\n\r\n",
       REASONED("400", "Bad Request", "invalid header value")},
      {"GET / HTTP/1.1\r\nHost: t\r\nX: a\0z\r\n\r\n"s,
       REASONED("400", "Bad Request", "invalid header value")},
      // versions other than 1.x
      {"GET / HTTP/2.0\r\nHost: t\r\n\r\n",
       REASONED("505", "HTTP Version Not Supported", "unsupported protocol version")},
      {"GET / HTTP/0.9\r\n\r\n",
       REASONED("505", "HTTP Version Not Supported", "unsupported protocol version")},
      // transfer codings other than chunked
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" FIELDS "Unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" FIELDS "Unsupported transfer encoding"},
      // expectations other than 100-continue
      {"GET / HTTP/1.1\r\nHost: t\r\nExpect: something\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n"},
      {"HEAD / HTTP/1.1\r\nHost: t\r\nExpect: foo\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n"},
  };
  for (const auto &[request, response] : cases) {
    SCOPED_TRACE(testing::PrintToString(request));
    EXPECT_EQ(mask_date(answer_and_close(request)), response);
  }
  EXPECT_EQ(log(), "");
}

// A head is allowed 1,048,576 bytes plus 4,096 of slack; one that has not ended by then is
// refused without waiting for its end.
TEST_F(Errors, RequestHeadSizeLimit) {
  constexpr std::size_t limit = 1'052'672;
  const std::string start = "GET /big HTTP/1.1\r\nHost: t\r\nX: ";
  Client fits;
  fits.send(start + std::string(limit - start.size() - 4, 'x') + "\r\n\r\n");
  EXPECT_EQ(mask_date(fits.read_response().raw), echoed("/big"));

  Client over;
  over.send(start + std::string(limit - start.size() - 3, 'x') + "\r\n\r\n");
  EXPECT_EQ(over.read_until_close(), "HTTP/1.1 431 Request Header Fields Too Large" FIELDS
                                     "431 Request Header Fields Too Large");
  EXPECT_TRUE(over.closed(0ms));

  Client endless; // a head still going on: answered once the limit is passed
  endless.send(start + std::string(limit, 'x'));
  EXPECT_EQ(endless.read_until_close(), "HTTP/1.1 431 Request Header Fields Too Large" FIELDS
                                        "431 Request Header Fields Too Large");
  EXPECT_TRUE(endless.closed(0ms));
  EXPECT_EQ(log(), log_line("/big"));
}

// OPTIONS * is answered by the layer and keeps the connection; up to 4 KiB of body is dropped.
TEST_F(Routing, OptionsStar) {
  const std::string ok = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
  Client c;
  c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(mask_date(c.read_response().raw), ok);
  c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b') +
         get("/after"));
  EXPECT_EQ(mask_date(c.read_response().raw), ok);
  EXPECT_EQ(mask_date(c.read_response().raw), echoed("/after"));
  EXPECT_EQ(log(), log_line("/after"));

  c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'b') +
         behind);
  EXPECT_EQ(mask_date(c.read_until_close()),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.closed(0ms));
  EXPECT_EQ(log(), "");
}

TEST_F(Routing, StarWithOtherMethods) {
  EXPECT_EQ(
      mask_date(answer_and_close("GET * HTTP/1.1\r\nHost: t\r\n\r\n")),
      "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(mask_date(answer_and_close("GET * HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(log(), "");
}

// A path not in clean form (as received, still encoded) is redirected to its clean form; the
// connection stays open and nothing reaches the handler.
TEST_F(Routing, RedirectsToTheCleanPath) {
  struct Case {
    std::string target;
    std::string location;
  };
  const Case cases[] = {
      {"/a/./b", "/a/b"},
      {"/a//b", "/a/b"},
      {"//a///b//", "/a/b/"},
      {"/a/b/../c?x=1", "/a/c?x=1"},
      {"/..", "/"},
      {"/../../a/..", "/"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/../../b/./c/.", "/b/c"},
      {"/a/%7e/../b", "/a/b"},
      {"http://h/x/../y", "/y"},
      {"http://h", "/"},
      {"/a/./b?x=\"1\"&y=<2>", "/a/b?x=\"1\"&y=<2>"},
  };
  auto html_escaped = [](const std::string &s) {
    std::string out;
    for (char ch : s) {
      switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += ch;
      }
    }
    return out;
  };
  Client c;
  for (const auto &[target, location] : cases) {
    SCOPED_TRACE(target);
    c.send(get(target));
    std::string body = "<a href=\"" + html_escaped(location) + "\">Moved Permanently</a>.\n\n";
    EXPECT_EQ(mask_date(c.read_response().raw),
              "HTTP/1.1 301 Moved Permanently\r\nDate: <date>\r\nContent-Length: " +
                  std::to_string(body.size()) +
                  "\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + location +
                  "\r\n\r\n" + body);
  }
  EXPECT_EQ(log(), "");

  // Other methods: no body, and no Content-Type but for HEAD.
  c.send("POST /a//b HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(mask_date(c.read_response().raw),
            "HTTP/1.1 301 Moved Permanently\r\nDate: <date>\r\nContent-Length: 0\r\nLocation: "
            "/a/b\r\n\r\n");
  c.send("HEAD /a//b HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.read_response(true);
  EXPECT_EQ(r.status_line, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(r.field("Location"), "/a/b");
  EXPECT_EQ(r.field("Content-Type"), "text/html; charset=utf-8");
  c.send(get("/after"));
  EXPECT_EQ(mask_date(c.read_response().raw), echoed("/after"));
  EXPECT_EQ(log(), log_line("/after"));
}

// Cleaning looks at the path as received: encoded dots and slashes are no segments of their own.
TEST_F(Routing, EncodedDotsAndSlashesAreNotCleaned) {
  Client c;
  for (auto [target, path] : {std::pair{"/a/%2e%2e/b", "/a/../b"},
                              {"/a/.%2E/b", "/a/../b"},
                              {"/%2e/", "/./"},
                              {"/a%2F%2Fb", "/a//b"},
                              {"/a/...", "/a/..."},
                              {"/a/.b/..c", "/a/.b/..c"}}) {
    SCOPED_TRACE(target);
    c.send(get(target));
    EXPECT_EQ(mask_date(c.read_response().raw), echoed(path));
    EXPECT_EQ(log(), log_line(path));
  }
}

} // namespace
} // namespace e2e
