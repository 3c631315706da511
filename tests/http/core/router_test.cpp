#include "http/core/router.hpp"

#include <string>

#include <gtest/gtest.h>

#include "http/core/request_parser.hpp"

namespace http {
namespace {

// Three handlers, told apart by their addresses (and, to keep those apart, by their bodies).
void tree(ResponseWriter &w, const Request &) {
  w.write("tree");
}
void exact(ResponseWriter &w, const Request &) {
  w.write("exact");
}
void root(ResponseWriter &w, const Request &) {
  w.write("root");
}

TEST(Router, MatchesTheLongestPattern) {
  Router r;
  r.handle("/a/", tree);
  r.handle("/a/b", exact);
  Router with_root = r;
  with_root.handle("/", root);
  // clang-format off
  struct Case {
    std::string_view path;
    Handler handler;
    Handler with_root;
  } cases[] = {
      {"/a/", tree, tree},
      {"/a/x/y", tree, tree},
      {"/a/b", exact, exact},   // longer than "/a/"
      {"/a/b/", tree, tree},    // "/a/b" matches only itself
      {"/a/bc", tree, tree},
      {"/a", nullptr, root},    // "/a/" matches only below it
      {"/", nullptr, root},
      {"/b", nullptr, root},
      {"", nullptr, root},      // "/" matches every path, even none (CONNECT)
      {"/A/b", nullptr, root},  // exact bytes, case included
  };
  // clang-format on
  for (const auto &c : cases) {
    EXPECT_EQ(r.match(c.path), c.handler) << c.path;
    EXPECT_EQ(with_root.match(c.path), c.with_root) << c.path;
  }
}

// A head with this request line and a Host field.
std::string head_of(std::string_view request_line) {
  return std::string(request_line) + "\r\nHost: a\r\n\r\n";
}

TEST(Router, DecidesWhereEachRequestGoes) {
  Router router;
  router.handle("/a/", tree);
  router.handle("/exact", exact);
  using enum Route::Kind;
  // clang-format off
  struct Case {
    std::string request_line;
    Route::Kind kind;
    std::string_view location = {}; // with redirect
    Handler handler = nullptr;      // with handler
  } cases[] = {
      {"GET /a/x HTTP/1.1", handler, {}, tree},
      {"GET /exact?q HTTP/1.1", handler, {}, exact},
      {"POST /a/ HTTP/1.1", handler, {}, tree},
      {"GET /exact/ HTTP/1.1", not_found},
      {"GET / HTTP/1.1", not_found},
      // paths not in clean form
      {"GET /a/./x HTTP/1.1", redirect, "/a/x"},
      {"GET /a//x?q=1 HTTP/1.1", redirect, "/a/x?q=1"},
      {"GET /b/../exact HTTP/1.1", redirect, "/exact"},
      {"GET /a/../b? HTTP/1.1", redirect, "/b?"},  // an empty query is still a query
      {"GET /a/../b?? HTTP/1.1", redirect, "/b??"},
      {"GET /x/..?%zz HTTP/1.1", redirect, "/?%zz"}, // the query as received
      {"DELETE //exact HTTP/1.1", redirect, "/exact"},
      {"GET http://h/a/../b?q HTTP/1.1", redirect, "/b?q"},
      {"GET http://h HTTP/1.1", redirect, "/"},
      {"GET http://h?q HTTP/1.1", redirect, "/?q"},
      // bytes outside ASCII are escaped, in upper-case hex
      {"GET /\x80/./ HTTP/1.1", redirect, "/%80/"},
      {"GET /\xff//x HTTP/1.1", redirect, "/%FF/x"},
      {"GET /a/../\xc3\xa9?\xe9=%e9 HTTP/1.1", redirect, "/%C3%A9?%E9=%e9"},
      // encoded dot segments and slashes are not cleaned
      {"GET /a/%2e%2e/x HTTP/1.1", handler, {}, tree},
      {"GET /a/%2F%2F HTTP/1.1", handler, {}, tree},
      // CONNECT: never redirected
      {"CONNECT /a/./x HTTP/1.1", handler, {}, tree},
      {"CONNECT h:443 HTTP/1.1", not_found},
      // asterisk form
      {"OPTIONS * HTTP/1.1", options_star},
      {"OPTIONS * HTTP/1.0", options_star},
      {"GET * HTTP/1.1", bad_star},
      {"POST * HTTP/1.1", bad_star},
      {"GET * HTTP/1.0", bad_star},
      {"CONNECT * HTTP/1.0", bad_star},
      {"OPTIONS /a/ HTTP/1.1", handler, {}, tree},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request_line);
    auto head = head_of(c.request_line);
    Request req;
    ASSERT_TRUE(parse_request_head(head, req).ok());
    RouteScratch scratch;
    auto r = router.route(req, scratch);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.head.location, c.location);
    EXPECT_EQ(r.handler, c.handler);
  }
}

// What the layer answers by itself: the status, the fields it sets and the body.
TEST(Router, AnswersWhatNoHandlerDoes) {
  Router router;
  router.handle("/a/", tree);
  constexpr std::string_view text = "text/plain; charset=utf-8";
  constexpr std::string_view html = "text/html; charset=utf-8";
  // clang-format off
  struct Case {
    std::string request_line;
    int status;
    std::string_view reason;
    std::string_view content_type;
    std::string_view body;
  } cases[] = {
      {"GET /a/./b?x=\"<&>\" HTTP/1.1", 301, "Moved Permanently", html,
       "<a href=\"/a/b?x=&#34;&lt;&amp;&gt;&#34;\">Moved Permanently</a>.\n\n"},
      {"GET /\xff/./ HTTP/1.1", 301, "Moved Permanently", html,
       "<a href=\"/%FF/\">Moved Permanently</a>.\n\n"},
      {"HEAD /a/./b HTTP/1.1", 301, "Moved Permanently", html, ""}, // the type of the body GET gets
      {"POST /a/./b HTTP/1.1", 301, "Moved Permanently", "", ""},
      {"PUT /a/./b HTTP/1.0", 301, "Moved Permanently", "", ""},
      {"GET /b HTTP/1.1", 404, "Not Found", text, "404 page not found\n"},
      {"HEAD /b HTTP/1.1", 404, "Not Found", text, "404 page not found\n"}, // counted, not sent
      {"OPTIONS * HTTP/1.1", 200, "OK", "", ""},
      {"DELETE * HTTP/1.1", 400, "Bad Request", "", ""},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request_line);
    auto head = head_of(c.request_line);
    Request req;
    ASSERT_TRUE(parse_request_head(head, req).ok());
    RouteScratch scratch;
    auto r = router.route(req, scratch);
    EXPECT_EQ(r.handler, nullptr);
    EXPECT_EQ(r.head.status, c.status);
    EXPECT_EQ(r.head.reason, c.reason);
    EXPECT_EQ(r.head.content_type, c.content_type);
    EXPECT_EQ(r.body, c.body);
  }
}

} // namespace
} // namespace http
