/*
 * Turns a text address into a bound, listening, non-blocking socket. The text is split into host
 * and port first, so a malformed one fails before any socket is opened. The platform's functions
 * then run in a fixed order and report through one shared error code.
 */
#include "http/runtime/listener.hpp"

#include <charconv>

#include "http/runtime/listener_platform.hpp"

namespace http {
namespace {

// ":8080", "127.0.0.1:8080", "[::1]:8080": an empty host is every local address.
bool parse_address(std::string_view address, HostAddress &host, std::uint16_t &port, bool &any) {
  // The last colon splits, since an IPv6 host has its own: "[::1]:8080" gives "[::1]" and "8080".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return false;
  auto port_text = address.substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Parsing must reach the end: "80a" stops at the "a" and is refused, as is 65536, too large for
  // 16 bits.
  if (ec != std::errc() || end != port_text.data() + port_text.size())
    return false;
  auto host_text = address.substr(0, colon);
  any = host_text.empty();
  if (any)
    return true;
  if (host_text.size() >= 2 && host_text.front() == '[' && host_text.back() == ']')
    host_text = host_text.substr(1, host_text.size() - 2);
  return parse_host(host_text, host);
}

} // namespace

std::error_code open_listener(Listener &listener, std::string_view address, std::string &what) {
  HostAddress host;
  std::uint16_t port = 0;
  bool any = false;
  if (!parse_address(address, host, port, any)) {
    what = "listen tcp " + std::string(address) + ": bad address";
    return std::make_error_code(std::errc::invalid_argument);
  }
  auto &native = listener.native();
  std::error_code ec;
  bool v6 = host.v6;
  bool open = false;
  if (any) {
    // IPv6 for both families where the system has it; else IPv4 alone.
    open_socket(native, true, ec);
    if (!ec)
      accept_ipv4_too(native, ec);
    open = !ec;
    if (ec) {
      // Closed before the IPv4 attempt below, which would otherwise overwrite a descriptor still
      // open on Linux.
      close_socket(native);
      ec.clear();
    }
    v6 = open;
  }
  auto step = [&](std::string_view name) {
    what = "listen tcp " + std::string(address) + ": " + std::string(name) + ": " + describe(ec);
    return ec;
  };
  if (!open && (open_socket(native, v6, ec), ec))
    return step("socket");
  apply_exclusive_use(native, ec);
  if (bind_to(native, v6, any ? nullptr : &host, port, ec); ec) {
    // Called for its text alone, which the note then extends.
    step("bind");
    what += bind_failure_note(ec);
    return ec;
  }
  if (listen_on(native, ec); ec)
    return step("listen");
  if (auto call = make_non_blocking(native, ec); ec)
    return step(call);
  return {};
}

} // namespace http
