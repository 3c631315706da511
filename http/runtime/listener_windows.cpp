// The listener on Windows: the port is kept with SO_EXCLUSIVEADDRUSE, a refused bind is explained,
// and Winsock codes that have no text under Wine get one.
#include "http/runtime/listener_platform.hpp"

#include <string>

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

// On Windows SO_REUSEADDR would let a second program bind the port this one listens on and take
// its connections; SO_EXCLUSIVEADDRUSE keeps the port ours alone.
void apply_exclusive_use(Acceptor &acceptor, std::error_code &ec) {
  acceptor.set_option(ExclusiveAddressUse(), ec);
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
