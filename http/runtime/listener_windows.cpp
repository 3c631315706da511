// The listener on Windows: an Asio acceptor; the port is kept with SO_EXCLUSIVEADDRUSE, a refused
// bind is explained, and Winsock codes that have no text under Wine get one.
#include "http/runtime/listener_platform.hpp"

#include <cstring>
#include <string>

#include <asio/ip/v6_only.hpp>

#include <windows.h>

namespace http {
namespace {

// SO_EXCLUSIVEADDRUSE, as an Asio socket option.
struct ExclusiveAddressUse {
  template <class Protocol> int level(const Protocol &) const { return SOL_SOCKET; }
  template <class Protocol> int name(const Protocol &) const { return SO_EXCLUSIVEADDRUSE; }
  template <class Protocol> const void *data(const Protocol &) const { return &value; }
  template <class Protocol> std::size_t size(const Protocol &) const { return sizeof value; }
  int value = 1;
};

} // namespace

Listener::~Listener() = default;

bool parse_host(std::string_view text, HostAddress &host) {
  std::error_code bad;
  auto address = asio::ip::make_address(std::string(text), bad);
  if (bad)
    return false;
  host.v6 = address.is_v6();
  if (host.v6) {
    auto bytes = address.to_v6().to_bytes();
    std::memcpy(host.bytes, bytes.data(), bytes.size());
    host.scope_id = static_cast<std::uint32_t>(address.to_v6().scope_id());
  } else {
    auto bytes = address.to_v4().to_bytes();
    std::memcpy(host.bytes, bytes.data(), bytes.size());
  }
  return true;
}

void open_socket(NativeListener &listener, bool v6, std::error_code &ec) {
  listener.acceptor.open(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
}

void accept_ipv4_too(NativeListener &listener, std::error_code &ec) {
  listener.acceptor.set_option(asio::ip::v6_only(false), ec);
}

void close_socket(NativeListener &listener) {
  std::error_code ec;
  listener.acceptor.close(ec);
}

// On Windows SO_REUSEADDR would let a second program bind the port this one listens on and take
// its connections; SO_EXCLUSIVEADDRUSE keeps the port ours alone.
void apply_exclusive_use(NativeListener &listener, std::error_code &ec) {
  listener.acceptor.set_option(ExclusiveAddressUse(), ec);
}

void bind_to(NativeListener &listener, bool v6, const HostAddress *host, std::uint16_t port,
             std::error_code &ec) {
  asio::ip::tcp::endpoint endpoint(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), port);
  if (host && host->v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), host->bytes, bytes.size());
    endpoint.address(asio::ip::address_v6(bytes, host->scope_id));
  } else if (host) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), host->bytes, bytes.size());
    endpoint.address(asio::ip::address_v4(bytes));
  }
  listener.acceptor.bind(endpoint, ec);
}

void listen_on(NativeListener &listener, std::error_code &ec) {
  listener.acceptor.listen(asio::socket_base::max_listen_connections, ec);
}

// Winsock makes a socket non-blocking with ioctlsocket(FIONBIO), which is what Asio calls.
std::string_view make_non_blocking(NativeListener &listener, std::error_code &ec) {
  listener.acceptor.non_blocking(true, ec);
  return "ioctlsocket";
}

// Windows answers "access denied" rather than "in use" for a port that another program holds
// exclusively or that the system has reserved.
std::string_view bind_failure_note(const std::error_code &ec) {
  if (ec == asio::error::access_denied)
    return " (the port is in use by another program, or reserved)";
  return {};
}

std::string describe(const std::error_code &ec) {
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
}

} // namespace http
