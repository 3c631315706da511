#include "http/core/session.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include "http/core/kept.hpp"
#include "tests/support/echo.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/texts.hpp"

namespace http {
namespace {

using namespace std::literals;
using support::chunked_body;
using support::echo_router;
using support::get;
using support::get10;
using support::post;
using support::reply;

struct Result {
  std::string out;
  bool closing = false;
};

// Offers `pieces` one after another as a connection does: bytes the session did not use are
// offered again with the next piece behind them. Nothing more is read once it is closing.
Result exchange(const std::vector<std::string_view> &pieces) {
  Session s(echo_router());
  SessionScratch scratch;
  std::string held, out;
  for (auto piece : pieces) {
    if (s.closing())
      break;
    held.append(piece);
    auto used = s.receive(held, out, support::date, scratch);
    EXPECT_LE(used, held.size());
    held.erase(0, used);
  }
  return {out, s.closing()};
}

Result exchange(std::string_view all) {
  return exchange(std::vector{all});
}

// Expected responses.
constexpr std::string_view text = "text/plain; charset=utf-8";
constexpr std::string_view binary = "application/octet-stream";

// The echo of `path` framed with Content-Length; `fields` (a Connection field) follow Content-Type.
std::string echoed(std::string_view path, std::string_view fields = "",
                   std::string_view version = "HTTP/1.1", std::string_view type = text) {
  auto body = reply(path);
  return std::string(version) +
         " 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nContent-Type: " + std::string(type) + "\r\n" +
         std::string(fields) + "\r\n" + body;
}

// The 301 to `location` that a GET gets: its body links the HTML-escaped location.
std::string moved(std::string_view location, std::string_view escaped, std::string_view fields = "",
                  std::string_view version = "HTTP/1.1") {
  auto body = "<a href=\"" + std::string(escaped) + "\">Moved Permanently</a>.\n\n";
  return std::string(version) +
         " 301 Moved Permanently\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: " +
         std::to_string(body.size()) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + std::string(location) +
         "\r\n" + std::string(fields) + "\r\n" + body;
}

constexpr std::string_view fields_close =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string refused(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + std::string(fields_close) + std::string(body);
}
std::string refused(std::string_view reasoned) {
  return refused(reasoned, reasoned);
}

TEST(Session, AnswersTheWorkedExample) {
  Session s(echo_router());
  std::string in = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
  std::string out;
  SessionScratch scratch;
  EXPECT_EQ(s.receive(in, out, support::date, scratch), in.size());
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 26\r\n"
                 "Content-Type: text/plain; charset=utf-8\r\n\r\nYou requested the path: /\n");
  EXPECT_FALSE(s.closing());
}

TEST(Session, AnswersPipelinedRequestsInOrderInOneReceive) {
  Session s(echo_router());
  std::string in =
      get("/a") + get("/b?q") + "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n" + get("/d") + "GET /e";
  std::string out;
  SessionScratch scratch;
  EXPECT_EQ(s.receive(in, out, support::date, scratch),
            in.size() - "GET /e"sv.size()); // an unfinished head stays unused
  EXPECT_EQ(out,
            echoed("/a") + echoed("/b") +
                "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 27\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                echoed("/d"));
  EXPECT_FALSE(s.closing());
}

TEST(Session, EchoesTheDecodedPath) {
  // clang-format off
  struct Case {
    std::string request;
    std::string path;
    std::string_view type = text;
  } cases[] = {
      {get("/"), "/"},
      {get("/hello%20world?x=1"), "/hello world"},
      {get("http://example.com/a/b?q"), "/a/b"},
      {get("/a/"), "/a/"},
      {get("/a%2Fb"), "/a/b"}, // clean as received: no redirect
      {get("/a+b"), "/a+b"},
      {get("/a#b"), "/a#b"},
      {get("/a/%2e%2e/b"), "/a/../b"},
      {get("/%2E/x/%2f/"), "/./x///"},
      {get("/a%0Ab"), "/a\nb"},
      {get("/%C3%A9%ff"), "/\xc3\xa9\xff"},
      {get("/%00"), "/\0"s, binary},
      {get("/%0b"), "/\x0b", binary},
      {get("/%1b%7f%0c"), "/\x1b\x7f\x0c"},
      // the body starts with 24 bytes of text, so path byte 487 is body byte 511, the last sniffed
      {get("/" + std::string(486, 'a') + "%01"), "/" + std::string(486, 'a') + "\x01", binary},
      {get("/" + std::string(487, 'a') + "%01"), "/" + std::string(487, 'a') + "\x01"},
      // every method reaches the handler
      {"POST /m HTTP/1.1\r\nHost: a\r\n\r\n", "/m"},
      {"DELETE /m HTTP/1.1\r\nHost: a\r\n\r\n", "/m"},
      {"BREW /m HTTP/1.1\r\nHost: a\r\n\r\n", "/m"},
      {"OPTIONS /m HTTP/1.1\r\nHost: a\r\n\r\n", "/m"},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    auto r = exchange(c.request);
    EXPECT_EQ(r.out, echoed(c.path, "", "HTTP/1.1", c.type));
    EXPECT_FALSE(r.closing);
  }
}

TEST(Session, LongRepliesAreChunkedOrCloseDelimited) {
  auto path_2023 = "/" + std::string(2022, 'p');
  auto path_2024 = "/" + std::string(2023, 'p');
  ASSERT_EQ(reply(path_2023).size(), 2048u);

  auto r = exchange(get(path_2023));
  EXPECT_EQ(r.out, echoed(path_2023));
  EXPECT_NE(r.out.find("\r\nContent-Length: 2048\r\n"), std::string::npos);

  // HTTP/1.1: chunked, and the connection carries on
  r = exchange(get(path_2024) + get("/next"));
  constexpr std::string_view chunked_head =
      "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(r.out.starts_with(chunked_head)) << r.out.substr(0, 200);
  std::string_view rest = r.out;
  EXPECT_EQ(support::read_response(rest, support::Bodiless::no).body, reply(path_2024));
  EXPECT_EQ(rest, echoed("/next"));
  EXPECT_FALSE(r.closing);

  // HTTP/1.0: the body ends with the connection, keep-alive or not
  for (std::string_view fields : {""sv, "Connection: keep-alive\r\n"sv}) {
    r = exchange(get10(path_2024, fields) + get10("/next"));
    EXPECT_EQ(r.out, "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: "
                     "text/plain; charset=utf-8\r\n\r\n" +
                         reply(path_2024));
    EXPECT_TRUE(r.closing);
  }

  // HEAD: neither Content-Length nor Transfer-Encoding, and the connection is kept
  r = exchange("HEAD " + path_2024 + " HTTP/1.1\r\nHost: a\r\n\r\n" + get("/next"));
  EXPECT_EQ(r.out, "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: "
                   "text/plain; charset=utf-8\r\n\r\n" +
                       echoed("/next"));
  EXPECT_FALSE(r.closing);
  r = exchange("HEAD " + path_2024 + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get("/next"));
  EXPECT_EQ(r.out, "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: "
                   "text/plain; charset=utf-8\r\n"
                   "Connection: keep-alive\r\n\r\n" +
                       echoed("/next"));
  EXPECT_FALSE(r.closing);
}

struct Scenario {
  std::string name;
  std::vector<std::string> pieces;
  std::string out;
  bool closing;
};

void check(const std::vector<Scenario> &scenarios) {
  for (const auto &s : scenarios) {
    SCOPED_TRACE(s.name);
    std::vector<std::string_view> pieces(s.pieces.begin(), s.pieces.end());
    auto r = exchange(pieces);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.closing, s.closing);
  }
}

TEST(Session, DropsUnreadBodiesUpTo256KiB) {
  auto cl = [](std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
  const std::string te = "Transfer-Encoding: chunked\r\n";
  const std::string expect = "Expect: 100-continue\r\n";
  const std::string next = get("/g");
  const std::string both = echoed("/p") + echoed("/g"); // the body was dropped
  const std::string closed = echoed("/p", "Connection: close\r\n");
  // Framing counts toward the limit as data does: trailer lines and chunk extensions of 4 KiB
  // each (4,005 and 4,008 bytes of framing), many of them around little or no data.
  auto trailers = [](int lines) {
    std::string s = "0\r\n";
    for (int i = 0; i < lines; ++i)
      s += "T: " + std::string(4000, 'v') + "\r\n";
    return s;
  };
  auto extended = [](int chunks) {
    std::string s;
    for (int i = 0; i < chunks; ++i)
      s += "1;e=" + std::string(4000, 'e') + "\r\nx\r\n";
    return s + "0\r\n\r\n";
  };
  // clang-format off
  check({
      {"10-byte body, then a GET", {post("/p", cl(10)) + "0123456789" + next}, both, false},
      {"body in pieces", {post("/p", cl(10)), "01234", "5678", "9" + next}, both, false},
      {"Content-Length 0", {post("/p", cl(0)) + next}, both, false},
      {"262,143 bytes dropped", {post("/p", cl(262'143)), std::string(262'143, 'b') + next}, both, false},
      {"262,144 bytes not read", {post("/p", cl(262'144)), std::string(262'144, 'b') + next}, closed, true},
      {"chunked, extension, trailer", {post("/p", te) + "5;x=y\r\nhello\r\n0\r\nT: v\r\n\r\n" + next}, both,
       false},
      {"chunked in pieces", {post("/p", te) + "5\r", "\nhel", "lo\r\n0\r\n", "\r\n" + next}, both, false},
      {"chunked, 262,144 data bytes dropped", {post("/p", te), chunked_body(262'144) + next}, both, false},
      {"chunked, 262,145 data bytes", {post("/p", te), chunked_body(262'145) + next}, closed, true},
      {"chunked, malformed", {post("/p", te) + "5\nhello\r\n0\r\n\r\n" + next}, closed, true},
      {"chunked, 260,330 bytes of trailers dropped", {post("/p", te), trailers(65) + "\r\n" + next}, both, false},
      {"chunked, trailers that never end", {post("/p", te), trailers(70)}, closed, true},
      {"chunked, 280,560 bytes of extensions", {post("/p", te), extended(70) + next}, closed, true},
      // No interim 100 is sent, so whether the body comes is unknown.
      {"100-continue with a body", {post("/p", expect + cl(5))}, closed, true},
      {"100-continue with a chunked body", {post("/p", expect + te)}, closed, true},
      {"100-continue without a body", {post("/p", expect) + next}, both, false},
      // RFC 9110 10.1.1: 100-continue means nothing in HTTP/1.0
      {"100-continue in HTTP/1.0",
       {"POST /p HTTP/1.0\r\nExpect: 100-continue\r\nConnection: keep-alive\r\n" + cl(5) + "\r\nhello" + next},
       echoed("/p", "Connection: keep-alive\r\n", "HTTP/1.0") + echoed("/g"), false},
      {"HEAD with a body", {"HEAD /x HTTP/1.1\r\nHost: a\r\n" + cl(3) + "\r\nabc" + next},
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 27\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
           echoed("/g"),
       false},
  });
  // clang-format on
}

TEST(Session, RefusesAHeadOver1052672Bytes) {
  // Heads arrive in 64 KiB reads; the search for their end carries over from one to the next.
  auto in_reads = [](const std::string &in) {
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; i < in.size(); i += 65'536)
      pieces.push_back(std::string_view(in).substr(i, 65'536));
    return pieces;
  };
  auto head_of = [](std::size_t size) {
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
    head.append(size - head.size() - 4, 'x');
    return head + "\r\n\r\n";
  };
  auto limit = head_of(1'052'672);
  auto over = head_of(1'052'673);
  auto unended = limit.substr(0, limit.size() - 2); // one line ended, the empty line still to come
  auto too_large = refused("431 Request Header Fields Too Large");

  auto r = exchange(in_reads("\r\n" + limit + get("/g")));
  EXPECT_EQ(r.out, echoed("/") + echoed("/g"));
  EXPECT_FALSE(r.closing);

  r = exchange(in_reads(over + get("/g")));
  EXPECT_EQ(r.out, too_large);
  EXPECT_TRUE(r.closing);

  r = exchange(in_reads(unended)); // it may still end in time
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.closing);

  r = exchange(in_reads(unended + "X: y"));
  EXPECT_EQ(r.out, too_large);
  EXPECT_TRUE(r.closing);

  r = exchange(std::string(1'052'672, 'G')); // no line end at all
  EXPECT_EQ(r.out, too_large);
  EXPECT_TRUE(r.closing);
}

TEST(Session, RefusalsEndTheConnection) {
  // clang-format off
  struct Case {
    std::string request;
    std::string out;
  } cases[] = {
      {get("/%zz"), refused("400 Bad Request")},
      {"GET / HTTP/1.1\r\n\r\n", refused("400 Bad Request: missing required Host header")},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", refused("400 Bad Request: malformed Host header")},
      {get("/", "X : a\r\n"), refused("400 Bad Request: invalid header name")},
      {get("/", "X: \x01\r\n"), refused("400 Bad Request: invalid header value")},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", refused("505 HTTP Version Not Supported: unsupported protocol version")},
      {post("/", "Transfer-Encoding: gzip\r\n"), refused("501 Not Implemented", "Unsupported transfer encoding")},
      {post("/", "Content-Length: 1\r\nContent-Length: 2\r\n"), refused("400 Bad Request")},
      {get("/", "Expect: bribe\r\n"),
       "HTTP/1.1 417 Expectation Failed\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      // the refusal's own empty body: its length is said to HEAD as well
      {"HEAD / HTTP/1.1\r\nHost: t\r\nExpect: foo\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    // Requests behind a refused one are not answered.
    auto r = exchange(get("/first") + c.request + get("/never"));
    EXPECT_EQ(r.out, echoed("/first") + c.out);
    EXPECT_TRUE(r.closing);
  }
}

TEST(Session, AnswersAsteriskTargets) {
  const std::string options = "OPTIONS * HTTP/1.1\r\nHost: a\r\n";
  const std::string ok =
      "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string next = get("/g");
  // clang-format off
  check({
      {"OPTIONS *", {options + "\r\n" + next}, ok + "\r\n" + echoed("/g"), false},
      {"OPTIONS * with 4,096 bytes", {options + "Content-Length: 4096\r\n\r\n" + std::string(4096, 'b') + next},
       ok + "\r\n" + echoed("/g"), false},
      {"OPTIONS * with 4,097 bytes", {options + "Content-Length: 4097\r\n\r\n" + std::string(4097, 'b') + next},
       ok + "Connection: close\r\n\r\n", true},
      {"OPTIONS * chunked, 4,096 bytes", {options + chunked + chunked_body(4096) + next},
       ok + "\r\n" + echoed("/g"), false},
      {"OPTIONS * chunked, 4,097 bytes", {options + chunked + chunked_body(4097) + next},
       ok + "Connection: close\r\n\r\n", true},
      {"GET *", {get("*") + next},
       "HTTP/1.1 400 Bad Request\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
      {"POST *", {post("*", "Content-Length: 1\r\n") + "x"},
       "HTTP/1.1 400 Bad Request\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
      {"GET * HTTP/1.0", {get10("*")},
       "HTTP/1.0 400 Bad Request\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n", true},
  });
  // clang-format on
}

TEST(Session, RedirectsPathsThatAreNotClean) {
  const std::string moved_head =
      "HTTP/1.1 301 Moved Permanently\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
  const std::string html = "Content-Type: text/html; charset=utf-8\r\n";
  // clang-format off
  check({
      {"/a/./b", {get("/a/./b") + get("/g")}, moved("/a/b", "/a/b") + echoed("/g"), false},
      {"/a//b", {get("/a//b")}, moved("/a/b", "/a/b"), false},
      {"/a/b/../c?x=1", {get("/a/b/../c?x=1")}, moved("/a/c?x=1", "/a/c?x=1"), false},
      {"/..", {get("/..")}, moved("/", "/"), false},
      {"/a/./", {get("/a/./")}, moved("/a/", "/a/"), false},
      {"query escaped in the body", {get("/x/../y?a=1&b=\"<2>\"")},
       moved("/y?a=1&b=\"<2>\"", "/y?a=1&amp;b=&#34;&lt;2&gt;&#34;"), false},
      {"absolute form", {get("http://example.com/a/../b?q")}, moved("/b?q", "/b?q"), false},
      {"absolute form without a path", {get("http://example.com")}, moved("/", "/"), false},
      {"HTTP/1.0 keep-alive", {get10("//a", "Connection: keep-alive\r\n")},
       moved("/a", "/a", "Connection: keep-alive\r\n", "HTTP/1.0"), false},
      // HEAD gets the type but no body; other methods get neither
      {"HEAD", {"HEAD /a/./b HTTP/1.1\r\nHost: a\r\n\r\n" + get("/g")},
       moved_head + html + "Location: /a/b\r\n\r\n" + echoed("/g"), false},
      {"POST with a body", {post("/a/./b", "Content-Length: 3\r\n") + "abc" + get("/g")},
       moved_head + "Content-Length: 0\r\nLocation: /a/b\r\n\r\n" + echoed("/g"), false},
      {"DELETE", {"DELETE /a/../b HTTP/1.1\r\nHost: a\r\n\r\n"},
       moved_head + "Content-Length: 0\r\nLocation: /b\r\n\r\n", false},
  });
  // clang-format on
}

TEST(Session, KeepsOrEndsTheConnection) {
  // clang-format off
  check({
      {"HTTP/1.1", {get("/")}, echoed("/"), false},
      {"HTTP/1.1 keep-alive", {get("/", "Connection: keep-alive\r\n")}, echoed("/"), false},
      {"HTTP/1.9 is served as 1.1", {"GET / HTTP/1.9\r\nHost: a\r\n\r\n"}, echoed("/"), false},
      {"HTTP/1.1 close", {get("/", "Connection: close\r\n")}, echoed("/", "Connection: close\r\n"), true},
      {"HTTP/1.1 close, more behind", {get("/", "Connection: close\r\n") + get("/never")},
       echoed("/", "Connection: close\r\n"), true},
      {"HTTP/1.1 close, body unread", {post("/", "Connection: close\r\nContent-Length: 5\r\n")},
       echoed("/", "Connection: close\r\n"), true},
      {"HTTP/1.0", {get10("/")}, echoed("/", "", "HTTP/1.0"), true},
      {"HTTP/1.0, more behind", {get10("/") + get10("/never")}, echoed("/", "", "HTTP/1.0"), true},
      {"HTTP/1.0 keep-alive", {get10("/", "Connection: keep-alive\r\n") + get10("/2", "Connection: Keep-Alive\r\n")},
       echoed("/", "Connection: keep-alive\r\n", "HTTP/1.0") + echoed("/2", "Connection: keep-alive\r\n", "HTTP/1.0"),
       false},
      {"HTTP/1.0 keep-alive, then without", {get10("/", "Connection: keep-alive\r\n") + get10("/2")},
       echoed("/", "Connection: keep-alive\r\n", "HTTP/1.0") + echoed("/2", "", "HTTP/1.0"), true},
      {"HTTP/1.0 keep-alive and close", {get10("/", "Connection: keep-alive, close\r\n")},
       echoed("/", "", "HTTP/1.0"), true},
      {"HTTP/1.0 large body", {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 262144\r\n\r\n"},
       echoed("/", "Connection: close\r\n", "HTTP/1.0"), true},
  });
  // clang-format on
}

TEST(Session, IgnoresEmptyLinesBeforeARequest) {
  // RFC 9112 2.2, as after a body that a client ended with an extra CRLF
  // clang-format off
  check({
      {"CRLF", {"\r\n\r\n" + get("/")}, echoed("/"), false},
      {"LF", {"\n" + get("/")}, echoed("/"), false},
      {"after a body", {post("/p", "Content-Length: 2\r\n") + "ab\r\n" + get("/g")},
       echoed("/p") + echoed("/g"), false},
      {"CR and LF in separate reads", {"\r", "\n" + get("/")}, echoed("/"), false},
      {"CR LF CR, then LF", {"\r\n\r", "\n" + get("/")}, echoed("/"), false},
  });
  // clang-format on
}

// Every split of the input, down to one byte per read, must give the same responses.
void expect_same_at_every_split(const std::string &in, const std::string &expected, bool closing) {
  auto whole = exchange(in);
  ASSERT_EQ(whole.out, expected);
  ASSERT_EQ(whole.closing, closing);
  for (std::size_t k = 1; k < in.size(); ++k) {
    auto r = exchange({std::string_view(in).substr(0, k), std::string_view(in).substr(k)});
    ASSERT_EQ(r.out, expected) << "split at " << k;
    ASSERT_EQ(r.closing, closing) << "split at " << k;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t k = 0; k < in.size(); ++k)
    bytes.push_back(std::string_view(in).substr(k, 1));
  auto r = exchange(bytes);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.closing, closing);
}

TEST(Session, SameResponsesAtEverySplit) {
  std::string in = "\r\n" + get("/a?x") +                                            //
                   post("/p", "Content-Length: 10\r\n") + "0123456789" + "\r\n" +    //
                   "PUT /c HTTP/1.1\nHost: a\nTransfer-Encoding: chunked\n\n" +      //
                   "5;e=1\r\nhello\r\n0\r\nT: v\r\n\r\n" +                           //
                   "HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n" +                           //
                   get("/a/./b") +                                                   //
                   "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc" + //
                   get10("/k", "Connection: keep-alive\r\n") +                       //
                   get("/last", "Connection: close\r\n") +                           //
                   get("/never");
  std::string expected =
      echoed("/a") + echoed("/p") + echoed("/c") +
      "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 27\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
      moved("/a/b", "/a/b") +
      "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n" +
      echoed("/k", "Connection: keep-alive\r\n", "HTTP/1.0") +
      echoed("/last", "Connection: close\r\n");
  expect_same_at_every_split(in, expected, true);
}

TEST(Session, SameRefusalAtEverySplit) {
  expect_same_at_every_split(get("/") + get("/%zz") + get("/never"),
                             echoed("/") + refused("400 Bad Request"), true);
  expect_same_at_every_split(get("/") + "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n",
                             echoed("/") + refused("400 Bad Request"), true);
}

} // namespace
} // namespace http

namespace http {
namespace {

// Bytes the process has allocated and not freed, or nothing where the allocator does not say.
std::optional<std::size_t> heap_in_use() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return std::nullopt;
#endif
}

// What a large request needs while it is answered (its path decoded, a redirect's location and
// body, a long reply) is given back once it is: nothing it made large stays with the thread.
TEST(Session, KeepsNothingLargeOnceAnswered) {
  struct Case {
    const char *name;
    std::string in;
  };
  auto long_path = "/" + std::string(1'000'000, 'e');
  SessionScratch scratch; // lent to every case's session, as a thread's loop lends its own
  for (const auto &c :
       {Case{"6 MB redirect", get("//" + std::string(1'000'000, '&'))},
        Case{"1 MB echoed path", get(long_path)},
        Case{"1 MB decoded path", get("/%41" + long_path)},
        Case{"1 MB path, chunked body",
             post(long_path, "Transfer-Encoding: chunked\r\n") + chunked_body(3)}}) {
    SCOPED_TRACE(c.name);
    auto before = heap_in_use();
    {
      Session s(echo_router());
      std::string out;
      EXPECT_EQ(s.receive(c.in, out, support::date, scratch), c.in.size());
      EXPECT_GT(out.size(), 1'000'000u);
    }
    auto after = heap_in_use();
    if (before && after) {
      EXPECT_LE(*after, *before + 3 * max_kept_capacity) << *after - *before << " bytes kept";
    }
  }
  if (!heap_in_use())
    GTEST_SKIP() << "answered, but what is kept is not known: the allocator does not report what "
                    "is in use (not glibc, or a sanitizer's)";
}

// What the runtime sets aside for a reply (response.hpp): per byte of the target, the redirect's
// escapes cost the most, exactly reply_bytes_per_target_byte, and no byte a target may hold costs
// more. A new escape, or a longer one, breaks the first check; a bound left larger than any
// escape needs, the second.
TEST(Session, NoReplyCostsMoreThanTheBoundPerByteOfItsTarget) {
  auto reply_size = [](const std::string &target) {
    Session s(echo_router());
    SessionScratch scratch;
    std::string out;
    s.receive("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n", out, support::date, scratch);
    return out.size();
  };
  std::size_t most = 0;
  for (int b = 0x21; b <= 0xff; ++b) {
    auto c = static_cast<char>(b);
    for (std::string_view before : {"//", "/?", "/"}) {
      auto shorter = std::string(before) + std::string(1000, c);
      auto longer = std::string(before) + std::string(2000, c);
      auto per_byte = (reply_size(longer) - reply_size(shorter)) / 1000;
      most = std::max(most, per_byte);
      EXPECT_LE(reply_size(longer), reply_bytes_per_target_byte * longer.size() + reply_fixed_bytes)
          << "byte " << b << " after " << before;
    }
  }
  EXPECT_EQ(most, reply_bytes_per_target_byte) << "the bound is not the costliest escape's";
}

} // namespace
} // namespace http
