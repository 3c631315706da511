#include "http/runtime/stream.hpp"

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include <asio/steady_timer.hpp>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace http {
namespace {

using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                         asio::io_context::executor_type>;

// How long a closing connection keeps draining what the client still sends.
constexpr auto linger_time = std::chrono::seconds(5);

// Drains input into a buffer of its own: it runs between other connections' reads.
thread_local char drain_buffer[16384];

#ifndef _WIN32

std::error_code last_error() { return {errno, asio::error::get_system_category()}; }

void resume(void *coroutine) { std::coroutine_handle<>::from_address(coroutine).resume(); }

// Closing a socket with unread input makes the kernel send a reset, and a client that has not
// read the response yet loses it. So the sending side is shut first, and input is read and
// dropped until the client closes too, or for linger_time at most.
class Lingering : public std::enable_shared_from_this<Lingering> {
public:
  Lingering(int fd, asio::io_context &ctx) : fd_(fd), timer_(ctx) {}

  void start(bool watched) {
    ::shutdown(fd_, SHUT_WR);
    entry_.on_ready = [](void *self) { static_cast<Lingering *>(self)->drain(); };
    entry_.context = this;
    if (!(watched ? Poller::current().move(fd_, entry_) : Poller::current().add(fd_, entry_))) {
      close();
      return;
    }
    // The timer's handler keeps this object alive until it has run, on expiry or on cancel;
    // drain() runs only while the descriptor is open.
    timer_.expires_after(linger_time);
    timer_.async_wait([self = shared_from_this()](const std::error_code &ec) {
      if (!ec)
        self->close();
    });
    drain();
  }

private:
  void drain() {
    for (;;) {
      ssize_t n = ::recv(fd_, drain_buffer, sizeof drain_buffer, MSG_DONTWAIT);
      if (n > 0)
        continue;
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        entry_.wanted = readable;
        return;
      }
      close(); // the client closed too, or the connection failed
      timer_.cancel();
      return;
    }
  }

  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  Poller::Entry entry_;
  Timer timer_;
};

#endif

} // namespace

#ifdef _WIN32

Stream::Stream(Accepted socket) : socket_(std::move(socket)) {
  std::error_code ec;
  socket_.non_blocking(true, ec);
}
Stream::Stream(Stream &&other) noexcept : socket_(std::move(other.socket_)) {}
Stream::~Stream() = default;

std::size_t Stream::read(char *data, std::size_t size, std::error_code &ec) {
  return socket_.read_some(asio::buffer(data, size), ec);
}

std::size_t Stream::write(std::string_view bytes, std::error_code &ec) {
  return socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
}

void Stream::set_no_delay() {
  std::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

namespace {

class AsioLingering : public std::enable_shared_from_this<AsioLingering> {
public:
  explicit AsioLingering(Socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void start() {
    std::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    timer_.expires_after(linger_time);
    timer_.async_wait([self = shared_from_this()](const std::error_code &ec) {
      if (!ec)
        self->socket_.close(); // ends the pending wait below
    });
    drain();
  }

private:
  void drain() {
    for (;;) {
      std::error_code ec;
      socket_.read_some(asio::buffer(drain_buffer), ec);
      if (ec == asio::error::would_block) {
        socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const std::error_code &ec) {
          if (!ec)
            self->drain();
        });
        return;
      }
      if (ec) { // end of input, or an error: done
        timer_.cancel();
        socket_.close(ec);
        return;
      }
    }
  }

  Socket socket_;
  Timer timer_;
};

} // namespace

void Stream::linger_close() { std::make_shared<AsioLingering>(std::move(socket_))->start(); }

#else

Stream::Stream(Accepted fd) : fd_(fd) {}

Stream::Stream(Stream &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), watched_(other.watched_), entry_(other.entry_) {
  // Only moved before its first wait: the poller holds the entry's address from then on.
  other.watched_ = false;
}

Stream::~Stream() {
  if (fd_ >= 0)
    ::close(fd_); // also takes it out of the poller
}

bool Stream::watch() {
  if (!watched_ && fd_ >= 0) {
    entry_.on_ready = resume;
    watched_ = Poller::current().add(fd_, entry_);
  }
  return watched_;
}

std::size_t Stream::read(char *data, std::size_t size, std::error_code &ec) {
  for (;;) {
    ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n > 0) {
      ec.clear();
      // A short read emptied the socket: any later byte signals the poller again.
      if (static_cast<std::size_t>(n) < size)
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
      entry_.ready &= ~readable;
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

void Stream::linger_close() {
  auto lingering = std::make_shared<Lingering>(std::exchange(fd_, -1), Poller::current().context());
  lingering->start(std::exchange(watched_, false));
}

#endif

} // namespace http
