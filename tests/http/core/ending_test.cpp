#include "http/core/ending.hpp"

#include <string>

#include <gtest/gtest.h>

#include "http/core/session.hpp"
#include "tests/support/echo.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/responses.hpp"

namespace http {
namespace {

using support::chunked_body;
using support::get;
using support::get10;
using support::post;

// Every way a connection ends, each with a request that causes it, and whether its close
// lingers: only the client's own ending, with nothing behind it, closes at once.
TEST(Ending, EveryReasonWithARequestThatCausesIt) {
  const std::string close = "Connection: close\r\n";
  const std::string te = "Transfer-Encoding: chunked\r\n";
  const std::string long_path = "/" + std::string(2023, 'p'); // a reply over 2,048 bytes
  using enum Ending;
  using C = Closing;
  // clang-format off
  struct Case {
    std::string request;
    Ending ending;
    Closing closing;
  } cases[] = {
      {get("/"), kept, C::keep},
      {get10("/", "Connection: keep-alive\r\n"), kept, C::keep},
      {post("/", "Content-Length: 262143\r\n"), kept, C::keep}, // dropped as it arrives
      {get("/", close), client_asked, C::close},
      {get10("/", "Connection: keep-alive, close\r\n"), client_asked, C::close},
      {post("/", close + "Content-Length: 5\r\n") + "hello", client_asked, C::close},
      {get("/", close) + get("/more"), client_asked, C::linger},  // it is still sending
      {get("/", close) + "\r\n", client_asked, C::linger},
      {post("/", close + "Content-Length: 5\r\n"), client_asked, C::linger}, // its body is to come
      {get10("/"), http10_default, C::close},
      {get10("/", "Connection: keep-alive\r\n") + get10("/2"), http10_default, C::close},
      {get10("/") + get10("/never"), http10_default, C::linger},
      {"CONNECT h:443 HTTP/1.1\r\nHost: h\r\n\r\n", connect, C::linger},
      {"CONNECT h:443 HTTP/1.0\r\n\r\n", connect, C::linger},
      {get("*"), asterisk, C::linger},
      {get("/%zz"), refused, C::linger},
      {"GET / HTTP/1.1\r\n\r\n", refused, C::linger},
      {get("/", "X: " + std::string(1'052'672, 'x') + "\r\n"), refused, C::linger}, // 431
      {get("/", "Expect: bribe\r\n"), expectation_failed, C::linger},
      {post("/", "Expect: 100-continue\r\nContent-Length: 5\r\n"), continue_unanswered, C::linger},
      {post("/", close + "Content-Length: 262144\r\n"), body_too_large, C::linger},
      {post("/", te) + chunked_body(262'145), body_too_large, C::linger},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4097\r\n\r\n", body_too_large, C::linger},
      {post("/", te) + "5\nhello\r\n0\r\n\r\n", broken_chunked, C::linger},
      {get10(long_path, "Connection: keep-alive\r\n"), close_delimited, C::linger},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    Session s(support::echo_router());
    SessionScratch scratch;
    std::string out;
    s.receive(c.request, out, support::date, scratch);
    EXPECT_EQ(s.ending(), c.ending);
    EXPECT_EQ(s.closing(), c.closing != C::keep);
    EXPECT_EQ(s.lingers(), c.closing == C::linger);
  }
}

// The Connection field that goes with each decision, from the request's terms and the framing.
TEST(Ending, ConnectionFieldFollowsTheRequestAndTheFraming) {
  constexpr Version v10{1, 0}, v11{1, 1}, v19{1, 9};
  using F = BodyFraming;
  using C = ConnectionField;
  using enum Ending;
  // clang-format off
  struct Case {
    Version v;
    bool head, close, keep_alive;
    F framing;
    UnreadBody body;
    C field;
    Ending ending;
  } cases[] = {
      // HTTP/1.1: persistent unless closed by either side, and then it says so
      {v11, false, false, false, F::length, UnreadBody::none, C::none, kept},
      {v11, false, false, false, F::chunked, UnreadBody::dropped, C::none, kept},
      {v11, true, false, false, F::none, UnreadBody::none, C::none, kept},
      {v11, false, false, true, F::length, UnreadBody::none, C::none, kept},
      {v11, false, true, false, F::length, UnreadBody::none, C::close, client_asked},
      {v11, false, true, true, F::length, UnreadBody::none, C::close, client_asked},
      {v11, false, true, false, F::chunked, UnreadBody::none, C::close, client_asked},
      {v11, false, false, false, F::length, UnreadBody::too_large, C::close, body_too_large},
      {v11, false, false, false, F::chunked, UnreadBody::broken, C::close, broken_chunked},
      {v11, true, false, false, F::none, UnreadBody::not_sent, C::close, continue_unanswered},
      {v19, false, true, false, F::length, UnreadBody::none, C::close, client_asked},
      // HTTP/1.0: kept only on keep-alive, and only when the body's end is known without the close
      {v10, false, false, false, F::length, UnreadBody::none, C::none, http10_default},
      {v10, false, false, false, F::until_close, UnreadBody::none, C::none, http10_default},
      {v10, false, false, true, F::length, UnreadBody::none, C::keep_alive, kept},
      {v10, false, false, true, F::until_close, UnreadBody::none, C::none, close_delimited},
      {v10, true, false, true, F::none, UnreadBody::none, C::keep_alive, kept},
      {v10, true, false, true, F::length, UnreadBody::none, C::keep_alive, kept},
      {v10, true, false, false, F::none, UnreadBody::none, C::none, http10_default},
      {v10, false, true, true, F::length, UnreadBody::none, C::none, client_asked},
      {v10, false, true, false, F::length, UnreadBody::none, C::none, client_asked},
      // a body that cannot be skipped ends the connection whatever was asked, and says so
      {v10, false, false, true, F::length, UnreadBody::too_large, C::close, body_too_large},
      {v10, false, false, false, F::length, UnreadBody::broken, C::close, broken_chunked},
  };
  // clang-format on
  for (const auto &c : cases) {
    Exchange x{.version = c.v,
               .head_request = c.head,
               .close_requested = c.close,
               .keep_alive_requested = c.keep_alive,
               .body = c.body,
               .framing = c.framing};
    auto d = decide(x);
    SCOPED_TRACE(testing::Message()
                 << "HTTP/1." << c.v.minor << (c.head ? " HEAD" : "") << (c.close ? " close" : "")
                 << (c.keep_alive ? " keep-alive" : "") << " framing " << int(c.framing) << " body "
                 << int(c.body));
    EXPECT_EQ(d.field, c.field);
    EXPECT_EQ(d.ending, c.ending);
  }
}

} // namespace
} // namespace http
