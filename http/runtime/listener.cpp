#include "http/runtime/listener.hpp"

#include <charconv>

#include <asio/ip/v6_only.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

namespace http {
namespace {

#ifdef _WIN32
// SO_EXCLUSIVEADDRUSE, as an Asio socket option.
struct ExclusiveAddressUse {
  template <class Protocol> int level(const Protocol &) const { return SOL_SOCKET; }
  template <class Protocol> int name(const Protocol &) const { return SO_EXCLUSIVEADDRUSE; }
  template <class Protocol> const void *data(const Protocol &) const { return &value; }
  template <class Protocol> std::size_t size(const Protocol &) const { return sizeof value; }
  int value = 1;
};
#endif

bool parse_address(std::string_view address, asio::ip::address &host, unsigned short &port,
                   bool &any) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return false;
  auto port_text = address.substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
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
  if (!acceptor.is_open() && (acceptor.open(endpoint.protocol(), ec), ec))
    return step("socket");
#ifdef _WIN32
  // On Windows SO_REUSEADDR would let a second program bind the port this one listens on and
  // take its connections; SO_EXCLUSIVEADDRUSE keeps the port ours alone.
  acceptor.set_option(ExclusiveAddressUse(), ec);
#else
  // Lets a restarted server bind while connections of the previous one are in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (acceptor.bind(endpoint, ec); ec) {
#ifdef _WIN32
    // Windows answers "access denied" rather than "in use" for a port that another program
    // holds exclusively or that the system has reserved.
    if (ec == asio::error::access_denied) {
      step("bind");
      what += " (the port is in use by another program, or reserved)";
      return ec;
    }
#endif
    return step("bind");
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return step("listen");
  if (acceptor.non_blocking(true, ec); ec)
    return step("listen");
  return {};
}

std::string describe(const std::error_code &ec) {
#ifdef _WIN32
  // Asio's stand-in when the system has no text; Wine has none for some Winsock codes.
  if (auto text = ec.message(); text != "asio.system error")
    return text;
  switch (ec.value()) {
  case WSAEADDRINUSE:
    return "Only one usage of each socket address (protocol/network address/port) is normally "
           "permitted.";
  case WSAECONNABORTED:
    return "An established connection was aborted by the software in your host machine.";
  case WSAENOBUFS:
    return "An operation on a socket could not be performed because the system lacked sufficient "
           "buffer space or because a queue was full.";
  default:
    return "Windows error " + std::to_string(ec.value());
  }
#else
  return ec.message();
#endif
}

} // namespace http
