// Listening, the accept loops and the event-loop threads.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "http/core/router.hpp"

namespace http {

// Why serving ended: the error, and which step failed ("listen tcp :8080: bind: Address already
// in use", "accept tcp: ...").
struct ServeFailure {
  std::error_code error;
  std::string what;
};

// Listens on `address` (":8080" is port 8080 on every local address, IPv4 and IPv6) and serves
// the router's routes on one event-loop thread per CPU the process may use. Returns only when
// serving fails: the listener cannot be opened, or accepting fails for good.
ServeFailure listen_and_serve(std::string_view address, const Router &router = default_router());

} // namespace http
