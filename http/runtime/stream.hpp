// A connected socket as the connection task uses it: non-blocking reads and writes, waiting for
// readiness, and closing without losing the response in flight.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#ifdef _WIN32
#include "http/runtime/task.hpp"
#else
#include "http/runtime/poller.hpp"
#endif

namespace http {

#ifdef _WIN32
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;
using Accepted = Socket;
enum Readiness : std::uint8_t { readable = 1, writable = 2 };
#else
using Accepted = int; // a connected, non-blocking descriptor
#endif

class Stream {
public:
  explicit Stream(Accepted socket);
  Stream(Stream &&other) noexcept;
  Stream &operator=(Stream &&) = delete;
  ~Stream();

  // Reads what has arrived: the byte count, asio::error::eof at the end of input, or
  // asio::error::would_block when nothing is there.
  std::size_t read(char *data, std::size_t size, std::error_code &ec);
  // Writes what the socket takes (possibly nothing: would_block).
  std::size_t write(std::string_view bytes, std::error_code &ec);
  // Responses go out at once, not held back by Nagle's algorithm waiting for a delayed ACK.
  void set_no_delay();
  // Ends the connection after the client has stopped sending or a few seconds have passed, so
  // that the close does not reset the connection and destroy the response on its way.
  void linger_close();

  // co_await stream.wait(readable or writable): false when the connection cannot be waited on.
#ifdef _WIN32
  auto wait(Readiness r) {
    struct Awaiter {
      WaitUntil<Socket, Socket::wait_type> inner;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<Task::promise_type> h) { inner.await_suspend(h); }
      bool await_resume() const noexcept { return !inner.await_resume(); }
    };
    return Awaiter{wait_until(socket_, r == readable ? Socket::wait_read : Socket::wait_write)};
  }
#else
  auto wait(Readiness r) {
    struct Awaiter {
      Stream &s;
      std::uint8_t want;
      bool await_ready() { return !s.watch() || (s.entry_.ready & want); }
      void await_suspend(std::coroutine_handle<> h) {
        s.entry_.wanted = want;
        s.entry_.context = h.address();
      }
      bool await_resume() const { return s.watched_; }
    };
    return Awaiter{*this, r};
  }
#endif

private:
#ifdef _WIN32
  Socket socket_;
#else
  bool watch(); // registers with the thread's poller on first use
  int fd_;
  bool watched_ = false;
  Poller::Entry entry_;
#endif
};

} // namespace http
