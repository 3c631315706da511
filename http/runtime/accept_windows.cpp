// Accepting on Windows: a non-blocking accept, and when none is pending an overlapped accept
// (AcceptEx) completed through the first thread's io_context; and which accept failures pass, as
// Windows (and Wine) report them.
#include "http/runtime/accept.hpp"

#include <utility>

#include <asio/error.hpp>

#include <windows.h>

#include "http/runtime/event_loop.hpp"

namespace http {
namespace {

bool system_error_is(const std::error_code &ec, int value) {
  return ec.category() == asio::system_category() && ec.value() == value;
}

} // namespace

ListenerWatch::ListenerWatch(Listener &listener)
    : native_{listener.native().acceptor, {}, {}, false} {}
ListenerWatch::~ListenerWatch() = default;

std::error_code ListenerWatch::watch(std::string_view &) {
  return {}; // its waits are accepts of its own
}

std::error_code ListenerWatch::rejoin(std::string_view &) {
  return {};
}

void ListenerWatch::leave() {} // a pause issues no accept, so nothing completes meanwhile

Accepted ListenerWatch::accept(EventLoop &loop, std::error_code &ec) {
  if (native_.completed) {
    native_.completed = false;
    ec = native_.accepted_ec;
    Socket socket = std::move(*native_.accepted);
    native_.accepted.reset();
    return socket;
  }
  return native_.acceptor.accept(loop.native().context(), ec);
}

bool ListenerWatch::wait_ready() {
  return false;
}

void ListenerWatch::wait_suspend(EventLoop &loop, std::coroutine_handle<> h) {
  native_.accepted.emplace(loop.native().context());
  native_.acceptor.async_accept(*native_.accepted, [this, h](const std::error_code &ec) {
    native_.accepted_ec = ec;
    native_.completed = true;
    h.resume();
  });
}

bool client_gone(const std::error_code &ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         // A client that reset its connection before it was accepted, as Windows (and Wine)
         // report it: the network name deleted, an unexpected network error, or a reset.
         ec == asio::error::connection_reset || system_error_is(ec, ERROR_NETNAME_DELETED) ||
         system_error_is(ec, ERROR_UNEXP_NET_ERR);
}

bool temporary(const std::error_code &ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == std::errc::not_enough_memory;
}

} // namespace http
