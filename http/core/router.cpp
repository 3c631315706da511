#include "http/core/router.hpp"

#include "http/core/target.hpp"

namespace http {

void Router::handle(std::string_view pattern, Handler handler) {
  routes_.emplace_back(pattern, handler);
}

Handler Router::match(std::string_view path) const {
  Handler best = nullptr;
  std::size_t best_size = 0;
  for (const auto &[pattern, handler] : routes_) {
    bool subtree = pattern.ends_with('/');
    bool hit = subtree ? (path.starts_with(pattern) || pattern == "/") : path == pattern;
    if (hit && (!best || pattern.size() > best_size)) {
      best = handler;
      best_size = pattern.size();
    }
  }
  return best;
}

Router &default_router() {
  static Router router;
  return router;
}

void handle_func(std::string_view pattern, Handler handler) {
  default_router().handle(pattern, handler);
}

namespace {

// The Location value: the cleaned path as received (so still percent-encoded), and the query.
// Bytes outside ASCII are escaped so the field value stays plain ASCII. An empty query keeps its
// "?": RFC 3986 6.2.3 does not let normalisation drop the delimiter of an empty component, so
// "/b?" and "/b" name different resources, and the redirect names the one that was asked for.
void append_location(std::string &out, std::string_view path, const Url &url) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto append_escaped = [&](std::string_view s) {
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (c >= 0x80) {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      } else {
        out.push_back(ch);
      }
    }
  };
  // Reserved at its exact size, escapes counted, so that a long one never grows by doubling.
  auto escaped_size = [](std::string_view s) {
    std::size_t size = s.size();
    for (char ch : s)
      size += static_cast<unsigned char>(ch) >= 0x80 ? 2 : 0;
    return size;
  };
  out.reserve(out.size() + escaped_size(path) +
              (url.has_query ? 1 + escaped_size(url.raw_query) : 0));
  append_escaped(path);
  if (url.has_query) {
    out.push_back('?');
    append_escaped(url.raw_query);
  }
}

constexpr std::string_view not_found_body = "404 page not found\n";

} // namespace

Route Router::route(const Request &req, RouteScratch &scratch) const {
  Route r;
  r.head = ResponseHead::for_request(req);

  if (req.target == "*") {
    if (req.method == "OPTIONS") {
      r.kind = Route::Kind::options_star;
    } else {
      r.kind = Route::Kind::bad_star;
      r.head.status = 400;
      r.head.reason = "Bad Request";
    }
    return r;
  }

  // Cleaning works on the path as received: "%2e%2e" and "%2f" are not dot segments or
  // separators, and reach the handler decoded.
  if (req.method != "CONNECT") {
    auto cleaned = clean_path(req.url.raw_path, scratch.cleaned);
    if (cleaned != req.url.raw_path) {
      scratch.location.clear();
      append_location(scratch.location, cleaned, req.url);
      r.kind = Route::Kind::redirect;
      r.head.status = 301;
      r.head.reason = "Moved Permanently";
      r.head.location = scratch.location;
      if (req.method == "GET" || req.method == "HEAD")
        r.head.content_type = "text/html; charset=utf-8";
      if (req.method == "GET") {
        scratch.body.clear();
        append_redirect_body(scratch.body, scratch.location);
        r.body = scratch.body;
      }
      return r;
    }
  }

  r.handler = match(req.url.raw_path);
  if (r.handler) {
    r.kind = Route::Kind::handler;
    return r;
  }
  r.kind = Route::Kind::not_found;
  r.head.status = 404;
  r.head.reason = "Not Found";
  r.body = not_found_body;
  r.head.content_type = sniff_content_type(r.body);
  return r;
}

} // namespace http
