// The listener on Linux: a descriptor of its own, non-blocking from the start; the port is kept
// with SO_REUSEADDR, and the C library's texts say why a step failed.
#include "http/runtime/listener_platform.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace http {
namespace {

void set_from_errno(std::error_code &ec) {
  ec.assign(errno, std::system_category());
}

} // namespace

Listener::~Listener() {
  close_socket(native_);
}

bool parse_host(std::string_view text, HostAddress &host) {
  std::string address(text);
  if (::inet_pton(AF_INET, address.c_str(), host.bytes) == 1) {
    host.v6 = false;
    return true;
  }
  // A link-local address may name its interface: "fe80::1%eth0", or its number.
  std::string scope;
  if (auto percent = address.find('%'); percent != std::string::npos) {
    scope = address.substr(percent + 1);
    address.resize(percent);
    if (scope.empty())
      return false;
  }
  if (::inet_pton(AF_INET6, address.c_str(), host.bytes) != 1)
    return false;
  host.v6 = true;
  if (!scope.empty()) {
    auto [end, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), host.scope_id);
    if (ec != std::errc() || end != scope.data() + scope.size())
      host.scope_id = ::if_nametoindex(scope.c_str());
  }
  return true;
}

void open_socket(NativeListener &listener, bool v6, std::error_code &ec) {
  listener.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener.fd < 0)
    return set_from_errno(ec);
  ec.clear();
}

void accept_ipv4_too(NativeListener &listener, std::error_code &ec) {
  int off = 0;
  if (::setsockopt(listener.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
    return set_from_errno(ec);
  ec.clear();
}

void close_socket(NativeListener &listener) {
  if (listener.fd >= 0)
    ::close(listener.fd);
  listener.fd = -1;
}

// Lets a restarted server bind while connections of the previous one are in TIME_WAIT. Linux lets
// no second socket listen on the port for all that (SO_REUSEPORT would: never set here).
void apply_exclusive_use(NativeListener &listener, std::error_code &ec) {
  int on = 1;
  if (::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return set_from_errno(ec);
  ec.clear();
}

void bind_to(NativeListener &listener, bool v6, const HostAddress *host, std::uint16_t port,
             std::error_code &ec) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (v6) {
    auto &a = reinterpret_cast<sockaddr_in6 &>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (host) {
      std::memcpy(&a.sin6_addr, host->bytes, sizeof a.sin6_addr);
      a.sin6_scope_id = host->scope_id;
    } else {
      a.sin6_addr = in6addr_any;
    }
    size = sizeof a;
  } else {
    auto &a = reinterpret_cast<sockaddr_in &>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (host)
      std::memcpy(&a.sin_addr, host->bytes, sizeof a.sin_addr);
    else
      a.sin_addr.s_addr = htonl(INADDR_ANY);
    size = sizeof a;
  }
  if (::bind(listener.fd, reinterpret_cast<sockaddr *>(&storage), size) != 0)
    return set_from_errno(ec);
  ec.clear();
}

void listen_on(NativeListener &listener, std::error_code &ec) {
  if (::listen(listener.fd, SOMAXCONN) != 0)
    return set_from_errno(ec);
  ec.clear();
}

std::string_view make_non_blocking(NativeListener &, std::error_code &ec) {
  ec.clear(); // opened so
  return {};
}

std::string_view bind_failure_note(const std::error_code &) {
  return {};
}

std::string describe(const std::error_code &ec) {
  return ec.message();
}

} // namespace http
