#ifndef _WIN32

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

void resume(void *coroutine) noexcept {
  std::coroutine_handle<>::from_address(coroutine).resume();
}

// Drains input into a buffer of its own: it runs between other connections' reads.
thread_local char drain_buffer[16384];

} // namespace

Stream::Stream(Accepted fd) : fd_(fd) {}

Stream::Stream(Stream &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), linger_slot_(std::exchange(other.linger_slot_, no_slot)),
      entry_(std::exchange(other.entry_, {})) {
  // Only moved before its first wait: the loop holds the entry's address from then on.
}

Stream::~Stream() {
  if (linger_slot_ != no_slot)
    EventLoop::current().linger_end(linger_slot_);
  if (fd_ >= 0)
    ::close(fd_); // also takes it out of the loop's set
}

bool Stream::watch() {
  if (!watched() && fd_ >= 0 && EventLoop::current().add(fd_, entry_))
    entry_.on_ready = resume;
  return watched();
}

std::size_t Stream::read(char *data, std::size_t size, std::error_code &ec) {
  for (;;) {
    ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n > 0) {
      ec.clear();
      // A short read emptied the socket, and any later byte signals the loop again; unless a
      // signal said otherwise (read_on), and then only a read that finds nothing says so.
      if (static_cast<std::size_t>(n) < size && !(entry_.ready & read_on))
        entry_.ready &= ~readable;
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR)
      continue;
    ec = last_error();
    if (ec == asio::error::would_block)
      entry_.ready &= ~(readable | read_on);
    return 0;
  }
}

std::size_t Stream::write(std::string_view bytes, std::error_code &ec) {
  ec.clear();
  if (bytes.empty())
    return 0;
  for (;;) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      if (static_cast<std::size_t>(n) < bytes.size())
        entry_.ready &= ~writable;
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR)
      continue;
    ec = last_error();
    if (ec == asio::error::would_block)
      entry_.ready &= ~writable;
    return 0;
  }
}

void Stream::set_no_delay() {
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void Stream::shutdown_send() {
  ::shutdown(fd_, SHUT_WR);
}

bool Stream::reply_at_risk() {
  if (entry_.ready & readable)
    return true;
  int unacknowledged = 0;
  return ::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged > 0;
}

// Reads and drops what has arrived, up to a turn's share. False once the client has closed (or
// the connection failed); `readable` stays set when the share ran out first.
bool Stream::drain() {
  // Nothing has arrived since the socket was last found empty: no need to look.
  if (watched() && !(entry_.ready & readable))
    return true;
  for (std::size_t dropped = 0; dropped < turn_share;) {
    std::error_code ec;
    dropped += read(drain_buffer, sizeof drain_buffer, ec);
    if (ec)
      return ec == asio::error::would_block;
  }
  return true;
}

} // namespace http

#endif
