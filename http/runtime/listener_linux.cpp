// The listener on Linux: the port is kept with SO_REUSEADDR, and the C library's texts say why a
// step failed.
#include "http/runtime/listener_platform.hpp"

namespace http {

// Lets a restarted server bind while connections of the previous one are in TIME_WAIT. Linux lets
// no second socket listen on the port for all that.
void apply_exclusive_use(Acceptor &acceptor, std::error_code &ec) {
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
}

std::string_view bind_failure_note(const std::error_code &) {
  return {};
}

std::string describe(const std::error_code &ec) {
  return ec.message();
}

} // namespace http
