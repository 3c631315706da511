// Accepting on Linux: accept4 on the listener's descriptor, watched by every thread's epoll set
// (level-triggered), and which accept failures pass, as Linux reports them.
#include "http/runtime/accept.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "http/runtime/event_loop.hpp"

namespace http {
namespace {

bool system_error_is(const std::error_code &ec, int value) {
  return ec.category() == std::system_category() && ec.value() == value;
}

} // namespace

ListenerWatch::ListenerWatch(Listener &listener) : native_{{listener.native().fd}} {}

ListenerWatch::~ListenerWatch() {
  if (native_.socket.watcher.added)
    EventLoop::current().native().remove(native_.socket.fd);
}

std::error_code ListenerWatch::watch(std::string_view &call) {
  auto &socket = native_.socket;
  if (!socket.watcher.added &&
      EventLoop::current().native().add_exclusive(socket.fd, socket.watcher))
    socket.watcher.added = true;
  if (socket.watcher.added)
    return {};
  call = "epoll_ctl";
  return {errno, std::system_category()};
}

std::error_code ListenerWatch::rejoin(std::string_view &call) {
  EventLoop::current().native().remove(native_.socket.fd);
  // What the set has signalled is kept: the listener is added again as it was.
  native_.socket.watcher.added = false;
  return watch(call);
}

void ListenerWatch::leave() {
  if (!native_.socket.watcher.added)
    return;
  EventLoop::current().native().remove(native_.socket.fd);
  native_.socket.watcher.added = false;
}

Accepted ListenerWatch::accept(EventLoop &, std::error_code &ec) {
  // Non-blocking from the start, so no call per connection is needed to make it so.
  int fd = ::accept4(native_.socket.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    ec.clear();
    return fd;
  }
  ec.assign(errno, std::system_category());
  return -1;
}

// The listener is watched level-triggered: what the set told of it before is stale (the
// connection may be another loop's by now), and the set tells again while one is pending.
bool ListenerWatch::wait_ready() {
  return false;
}

void ListenerWatch::wait_suspend(EventLoop &, std::coroutine_handle<> h) {
  native_.socket.watcher.ready = 0;
  native_.socket.wait_suspend(readable, h);
}

bool client_gone(const std::error_code &ec) {
  // EPROTO: Linux's report of a protocol error on the connection before it was accepted.
  return ec == std::errc::connection_aborted || ec == std::errc::interrupted ||
         system_error_is(ec, EPROTO);
}

bool temporary(const std::error_code &ec) {
  return ec == std::errc::too_many_files_open || ec == std::errc::no_buffer_space ||
         ec == std::errc::not_enough_memory || system_error_is(ec, ENFILE);
}

} // namespace http
