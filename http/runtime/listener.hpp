// The listening socket: one for every local address (IPv6 with IPv4-mapped addresses, or IPv4
// alone where the system has no IPv6), and the texts that say why listening or accepting failed.
// What it holds is the platform's (NativeListener: a descriptor on Linux, an Asio acceptor on
// Windows); each accept loop watches it through a ListenerWatch of its own (accept.hpp).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "http/runtime/native.hpp"

namespace http {

class Listener {
public:
  Listener() = default;
  ~Listener(); // closes it
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

  NativeListener &native() noexcept { return native_; }

private:
  NativeListener native_;
};

// Opens, binds and listens on `address` (":8080": port 8080 on every local address), non-blocking.
// On failure, `what` says which step failed and why.
std::error_code open_listener(Listener &listener, std::string_view address, std::string &what);

// The system's text for an error.
std::string describe(const std::error_code &ec);

} // namespace http
