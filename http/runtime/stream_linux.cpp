// A connection's socket on Linux: a non-blocking descriptor, watched by the thread's epoll set
// from its first wait.
#include "http/runtime/stream.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "http/runtime/event_loop.hpp"

namespace http {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

class StreamCategory final : public std::error_category {
public:
  const char *name() const noexcept override { return "stream"; }
  std::string message(int) const override { return "End of file"; }
};

} // namespace

std::error_code end_of_input() {
  static const StreamCategory category;
  return {1, category};
}

bool NativeSocket::watch() {
  if (!watcher.added && fd >= 0 && EventLoop::current().native().add(fd, watcher))
    watcher.added = true;
  return watcher.added;
}

Stream::Stream(Accepted socket) : native_{socket} {}

Stream::Stream(Stream &&other) noexcept
    : native_{std::exchange(other.native_.fd, -1), std::exchange(other.native_.watcher, {})} {
  if (native_.watcher.added && !EventLoop::current().native().move(native_.fd, native_.watcher))
    native_.watcher.added = false; // the next wait adds it again
}

Stream::~Stream() {
  if (native_.fd >= 0)
    ::close(native_.fd); // also takes it out of the loop's set
}

bool Stream::is_open() const {
  return native_.fd >= 0;
}

void Stream::close() noexcept {
  if (native_.fd >= 0)
    ::close(std::exchange(native_.fd, -1));
  if (auto task = std::exchange(native_.watcher.task, {}); task && native_.watcher.wanted) {
    native_.watcher.wanted = 0;
    task.resume(); // wait_succeeded() is false now
  }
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
    ec = end_of_input();
    return 0;
  }
  ec = last_error();
  if (would_block(ec))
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
  if (would_block(ec))
    native_.watcher.ready &= ~writable;
  return 0;
}

void Stream::set_no_delay() {
  int on = 1;
  ::setsockopt(native_.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void Stream::shut_send() {
  ::shutdown(native_.fd, SHUT_WR);
}

bool Stream::reply_at_risk() {
  // Input may be waiting unless the loop has found the socket empty since the last signal.
  if (native_.watcher.ready & readable)
    return true;
  int unacknowledged = 0;
  return ::ioctl(native_.fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged > 0;
}

} // namespace http
