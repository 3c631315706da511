// A connected socket as the connection task uses it: non-blocking reads and writes, waiting for
// readiness or for the thread's other work, and closing without losing the response in flight.
// One implementation per platform: stream_posix.cpp (the thread's own epoll set) and
// stream_windows.cpp (Asio's waits on I/O completion ports).
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/error.hpp>

#include "http/task.hpp"

#ifdef _WIN32
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#else
#include "http/event_loop.hpp"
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

  // The thread's output buffer for replies, which leave once the round's log lines are written:
  // co_await stream.round_end(from) gives the bytes appended to it since `from`.
  static std::string &round_output();
  // Where the next replies will start in round_output().
  static std::size_t output_start();
  auto round_end(std::size_t from);

  // co_await stream.next_turn(): lets the other work ready on this thread run first.
  auto next_turn();

  // co_await stream.wait(readable or writable): false when the connection cannot be waited on.
  auto wait(Readiness r);

  // Ending the connection without losing the response in flight. Closing a socket with unread
  // input makes the kernel send a reset, and a client that has not read the whole response yet
  // loses it: so the sending side is shut first, and input is read and dropped until the client
  // closes too, or for a few seconds at most:
  //   stream.shutdown_send();
  //   while (co_await stream.linger()) {}
  void shutdown_send();
  auto linger();

private:
#ifdef _WIN32
  Socket socket_;
#else
  bool watch();       // registers with the thread's loop on first use
  bool watched() const {
    return entry_.on_ready != nullptr;
  }
  bool drain(); // false once the client has closed (or the connection failed)

  static constexpr std::uint32_t no_slot = ~std::uint32_t{0};
  int fd_;
  std::uint32_t linger_slot_ = no_slot;
  EventLoop::Entry entry_;
#endif
};

#ifdef _WIN32

inline auto Stream::round_end(std::size_t from) {
  // No rounds here: every read's log lines were written when its requests had been handled.
  struct Awaiter {
    std::size_t from;
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    std::string_view await_resume() const { return std::string_view(round_output()).substr(from); }
  };
  return Awaiter{from};
}

inline auto Stream::next_turn() {
  return yield_to(socket_.get_executor());
}

inline auto Stream::wait(Readiness r) {
  struct Awaiter {
    WaitUntil<Socket, Socket::wait_type> inner;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<Task::promise_type> h) { inner.await_suspend(h); }
    bool await_resume() const noexcept { return !inner.await_resume(); }
  };
  return Awaiter{wait_until(socket_, r == readable ? Socket::wait_read : Socket::wait_write)};
}

// The socket went to an object of its own in shutdown_send(), which ends it.
inline auto Stream::linger() {
  struct Awaiter {
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    bool await_resume() const noexcept { return false; }
  };
  return Awaiter{};
}

#else

inline std::string &Stream::round_output() {
  return EventLoop::current().round_output();
}
inline std::size_t Stream::output_start() {
  return round_output().size();
}

inline auto Stream::round_end(std::size_t from) {
  struct Awaiter {
    EventLoop::Held part;
    bool await_ready() const noexcept { return part.begin == part.end; }
    void await_suspend(std::coroutine_handle<> h) { EventLoop::current().at_round_end(h, part); }
    std::string_view await_resume() const { return EventLoop::current().part(part); }
  };
  return Awaiter{
      {static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(round_output().size())}};
}

inline auto Stream::next_turn() {
  struct Awaiter {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { EventLoop::current().defer(h); }
    void await_resume() const noexcept {}
  };
  return Awaiter{};
}

inline auto Stream::wait(Readiness r) {
  struct Awaiter {
    Stream &s;
    std::uint8_t want;
    bool await_ready() { return !s.watch() || (s.entry_.ready & want); }
    void await_suspend(std::coroutine_handle<> h) {
      s.entry_.wanted = want;
      s.entry_.context = h.address();
    }
    bool await_resume() const { return s.watched(); }
  };
  return Awaiter{*this, r};
}

inline auto Stream::linger() {
  // Resumed by the client's bytes or end (which clear `wanted`), or by the time limit.
  struct Awaiter {
    Stream &s;
    bool done = false;
    bool await_ready() {
      done = !s.drain() || !s.watch();
      return done;
    }
    void await_suspend(std::coroutine_handle<> h) {
      if (s.linger_slot_ == no_slot)
        s.linger_slot_ = EventLoop::current().linger_start(h);
      s.entry_.wanted = readable;
      s.entry_.context = h.address();
    }
    // True while it goes on lingering.
    bool await_resume() {
      if (!done && !s.entry_.wanted)
        return true;
      if (!done) // the time is up, and the loop has taken the slot back
        s.linger_slot_ = no_slot;
      return false;
    }
  };
  return Awaiter{*this};
}

#endif

} // namespace http
