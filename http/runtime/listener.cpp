/*
 * Turns an address text into a bound, listening, non-blocking socket. The text is parsed before
 * any system call, so a malformed one leaves the acceptor untouched. Then the steps run in order,
 * and the first that fails puts its name and reason in the caller's string.
 */
#include "http/runtime/listener.hpp"

#include <charconv>

#include <asio/ip/v6_only.hpp>

#include "http/runtime/listener_platform.hpp"

namespace http {
namespace {

bool parse_address(std::string_view address, asio::ip::address &host, unsigned short &port,
                   bool &any) {
  // The last colon, since an IPv6 host has its own: "[::1]:8080" splits into "[::1]" and "8080".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return false;
  auto port_text = address.substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number that fits the port: "80x", "70000" and an empty one are
  // refused.
  if (ec != std::errc() || end != port_text.data() + port_text.size())
    return false;
  auto host_text = address.substr(0, colon);
  any = host_text.empty();
  if (any)
    return true;
  if (host_text.size() >= 2 && host_text.front() == '[' && host_text.back() == ']')
    host_text = host_text.substr(1, host_text.size() - 2);
  std::error_code bad;
  host = asio::ip::make_address(std::string(host_text), bad);
  return !bad;
}

} // namespace

std::error_code open_listener(Acceptor &acceptor, std::string_view address, std::string &what) {
  asio::ip::address host;
  unsigned short port = 0;
  bool any = false;
  if (!parse_address(address, host, port, any)) {
    what = "listen tcp " + std::string(address) + ": bad address";
    return std::make_error_code(std::errc::invalid_argument);
  }
  std::error_code ec;
  asio::ip::tcp::endpoint endpoint(host, port);
  if (any) {
    endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v6(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
      acceptor.set_option(asio::ip::v6_only(false), ec);
    // Whichever call failed, closing here makes the shared code below open a new socket for the
    // IPv4 endpoint.
    if (ec) {
      acceptor.close();
      endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port);
      ec.clear();
    }
  }
  auto step = [&](const char *name) {
    what = "listen tcp " + std::string(address) + ": " + name + ": " + describe(ec);
    return ec;
  };
  // Skipped when the IPv6 socket is already open, as opening it twice would fail.
  if (!acceptor.is_open() && (acceptor.open(endpoint.protocol(), ec), ec))
    return step("socket");
  apply_exclusive_use(acceptor, ec);
  if (acceptor.bind(endpoint, ec); ec) {
    step("bind");
    what += bind_failure_note(ec);
    return ec;
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return step("listen");
  if (acceptor.non_blocking(true, ec); ec)
    return step("listen");
  return {};
}

} // namespace http
