#include "http/runtime/stream.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace http {
namespace {

std::error_code last_error() {
  return {errno, asio::error::get_system_category()};
}

} // namespace

Stream::Stream(Accepted socket) : native_{socket} {}

Stream::Stream(Stream &&other) noexcept
    : native_{std::exchange(other.native_.fd, -1), std::exchange(other.native_.watcher, {})} {
  // Only moved before its first wait: the loop holds the watcher's address from then on.
}

Stream::~Stream() {
  if (native_.fd >= 0)
    ::close(native_.fd); // also takes it out of the loop's set
}

bool NativeStream::watch() {
  if (!watched() && fd >= 0 && EventLoop::current().add(fd, watcher))
    watcher.added = true;
  return watched();
}

// Neither call waits (MSG_DONTWAIT), so no signal can interrupt one: EINTR never comes.
std::size_t Stream::read(char *data, std::size_t size, std::error_code &ec) {
  ssize_t n = ::recv(native_.fd, data, size, MSG_DONTWAIT);
  if (n > 0) {
    ec.clear();
    // A short read emptied the socket, and any later byte signals the loop again; unless a
    // signal said otherwise (read_to_empty), and then only a read that finds nothing says so.
    if (static_cast<std::size_t>(n) < size && !(native_.watcher.ready & read_to_empty))
      native_.watcher.ready &= ~readable;
    return static_cast<std::size_t>(n);
  }
  if (n == 0) {
    ec = asio::error::eof;
    return 0;
  }
  ec = last_error();
  if (ec == asio::error::would_block)
    native_.watcher.ready &= ~(readable | read_to_empty);
  return 0;
}

std::size_t Stream::write(std::string_view bytes, std::error_code &ec) {
  ec.clear();
  if (bytes.empty())
    return 0;
  ssize_t n = ::send(native_.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) {
    if (static_cast<std::size_t>(n) < bytes.size())
      native_.watcher.ready &= ~writable;
    return static_cast<std::size_t>(n);
  }
  ec = last_error();
  if (ec == asio::error::would_block)
    native_.watcher.ready &= ~writable;
  return 0;
}

void Stream::set_no_delay() {
  int on = 1;
  ::setsockopt(native_.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void Stream::close_lingering() {
  ::shutdown(native_.fd, SHUT_WR);
  // Input may be waiting unless the loop has found the socket empty since the last signal.
  EventLoop::current().linger(std::exchange(native_.fd, -1), native_.watched(),
                              !native_.watched() || (native_.watcher.ready & readable));
}

bool Stream::reply_at_risk() {
  if (native_.watcher.ready & readable)
    return true;
  int unacknowledged = 0;
  return ::ioctl(native_.fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged > 0;
}

} // namespace http
