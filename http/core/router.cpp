#include "http/core/router.hpp"

#include "http/core/target.hpp"

namespace http {

void Router::handle(std::string_view pattern, Handler handler) { routes_.emplace_back(pattern, handler); }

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

void handle_func(std::string_view pattern, Handler handler) { default_router().handle(pattern, handler); }

namespace {

// The Location value: the cleaned path as received (so still percent-encoded), and the query.
// Bytes outside ASCII are escaped so the field value stays plain ASCII.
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
  out.reserve(out.size() + path.size() + (url.has_query ? 1 + url.raw_query.size() : 0));
  append_escaped(path);
  if (url.has_query) {
    out.push_back('?');
    append_escaped(url.raw_query);
  }
}

} // namespace

Route route(const Router &router, const Request &req, std::string &scratch) {
  if (req.target == "*")
    return {req.method == "OPTIONS" ? Route::Kind::options_star : Route::Kind::bad_star, nullptr, {}};
  // Cleaning works on the path as received: "%2e%2e" and "%2f" are not dot segments or
  // separators, and reach the handler decoded.
  if (req.method != "CONNECT") {
    std::string cleaned_buffer;
    auto cleaned = clean_path(req.url.raw_path, cleaned_buffer);
    if (cleaned != req.url.raw_path) {
      scratch.clear();
      append_location(scratch, cleaned, req.url);
      return {Route::Kind::redirect, nullptr, scratch};
    }
  }
  Handler h = router.match(req.url.raw_path);
  return h ? Route{Route::Kind::handler, h, {}} : Route{};
}

} // namespace http
