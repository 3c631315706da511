// Routing: the handler table, and what the layer does with a request before any handler sees it
// ("*" targets, paths that are not in clean form).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/core/request.hpp"
#include "http/core/response.hpp"

namespace http {

using Handler = void (*)(ResponseWriter &, const Request &);

// Patterns ending in "/" match every path below them, others match one path exactly; the
// longest match wins. Filled before serving starts and only read afterwards.
class Router {
public:
  void handle(std::string_view pattern, Handler handler);
  Handler match(std::string_view path) const;

private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

Router &default_router();

// Registers `handler` on `pattern` in the default router.
void handle_func(std::string_view pattern, Handler handler);

struct Route {
  enum class Kind { options_star, bad_star, redirect, handler, not_found };
  Kind kind = Kind::not_found;
  Handler handler = nullptr;
  std::string_view location; // with Kind::redirect
};

// Decides where a parsed request goes. `scratch` holds the redirect location.
Route route(const Router &router, const Request &req, std::string &scratch);

} // namespace http
