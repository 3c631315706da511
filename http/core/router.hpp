// Routing: the handler table, and the decision for each request: which handler answers it, or
// what the layer answers by itself ("*" targets, paths that are not in clean form, paths no
// pattern matches). Whether the connection is kept after the answer is decided in ending.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/core/request.hpp"
#include "http/core/response.hpp"

namespace http {

using Handler = void (*)(ResponseWriter &, const Request &);

// Where a routing decision's own bytes are built: reused from request to request, so that
// routing allocates only while these grow.
struct RouteScratch {
  std::string cleaned;  // the cleaned path
  std::string location; // the redirect's Location value
  std::string body;     // the redirect's HTML
};

// The complete routing decision for one request. Either `handler` writes the body of a 200
// response (whose Content-Type is sniffed from it), or the layer answers with `head` and `body`
// as they stand. Views point into the request, into the RouteScratch given, or at constants.
struct Route {
  enum class Kind : std::uint8_t {
    handler,      // to the handler whose pattern matches the path
    redirect,     // 301 to the cleaned path
    not_found,    // 404: no pattern matches
    options_star, // "OPTIONS *": 200 with an empty body
    bad_star,     // "*" with any other method: 400 with an empty body
  };
  Kind kind = Kind::not_found;
  Handler handler = nullptr; // with Kind::handler
  ResponseHead head;         // status, reason, Content-Type and Location; the request's facts
  std::string_view body;     // the layer's own body
};

// Patterns ending in "/" match every path below them, others match one path exactly; the
// longest match wins. Filled before serving starts and only read afterwards.
class Router {
public:
  void handle(std::string_view pattern, Handler handler);
  Handler match(std::string_view path) const;

  // Decides what answers a parsed request, in this order: "*" targets, then paths that are not
  // in clean form (every method but CONNECT), then the handler whose pattern matches.
  Route route(const Request &req, RouteScratch &scratch) const;

private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

Router &default_router();

// Registers `handler` on `pattern` in the default router.
void handle_func(std::string_view pattern, Handler handler);

} // namespace http
