// Listening, the accept loop and the event-loop threads.
#pragma once

#include <chrono>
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

// The pause before accepting again after a temporary failure (out of file descriptors or
// memory): 5 ms after the first failure, doubled after each further one in a row, 1 s at most.
class AcceptBackoff {
public:
  std::chrono::milliseconds after_failure() {
    delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay_ * 2, max_delay);
    return delay_;
  }
  void after_success() { delay_ = {}; }

  static constexpr std::chrono::milliseconds max_delay{1000};

private:
  std::chrono::milliseconds delay_{0};
};

// A delay in short form: "5ms", "640ms", "1s", "1.5s".
std::string short_duration(std::chrono::milliseconds d);

} // namespace http
