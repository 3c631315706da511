// What a Stream (stream.hpp) holds on Windows, and its waits: an Asio socket, waited on through
// its io_context (I/O completion ports).
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "http/runtime/lingering.hpp"
#include "http/runtime/readiness.hpp"

namespace http {

using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;
using Accepted = Socket;
// A timer on the same executor as the sockets (the accept back-off's, the lingering queue's).
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>,
                                         asio::io_context::executor_type>;

struct NativeStream {
  Socket socket;
  bool wait_failed = false;

  bool wait_ready(Readiness) { return false; } // readiness is only known by waiting
  void wait_suspend(Readiness r, std::coroutine_handle<> h);
  bool wait_succeeded() const { return !wait_failed; }
  void turn_suspend(std::coroutine_handle<> h);
};

// The lingering queue (lingering.hpp) of the thread that runs `context`. Every thread that serves
// connections makes one before it runs its context; it is the thread's current one while it
// exists, and closes what still lingers when it ends. Its entries are waited on through the
// context: each drops a turn's share per completion, and one timer serves every deadline.
class LingeringSockets {
public:
  explicit LingeringSockets(asio::io_context &context,
                            std::chrono::milliseconds linger_for = linger_time);
  ~LingeringSockets();
  LingeringSockets(const LingeringSockets &) = delete;
  LingeringSockets &operator=(const LingeringSockets &) = delete;

  static LingeringSockets &current();

  // Takes a connection: shuts its sending side and lingers.
  void add(Socket socket) noexcept;
  // How many connections linger now.
  std::size_t open() const noexcept { return queue_.open(); }

private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Entry(Socket socket, Clock::time_point until) : socket(std::move(socket)), until(until) {}
    bool open() const noexcept { return socket.is_open(); }
    bool busy() const noexcept { return pending; }

    Socket socket;
    Clock::time_point until;
    bool pending = false; // a wait or a turn of its is in the context: the context points here
  };

  void drain(Entry &e) noexcept;
  void close(Entry &e) noexcept;
  void expire() noexcept;

  asio::io_context &context_;
  Timer timer_;
  Clock::time_point timer_at_ = Clock::time_point::max(); // max: not set
  LingerQueue<Entry> queue_;
  LingeringSockets *outer_; // the thread's current one before this
};

} // namespace http
