#include "http/connection.hpp"

#include <chrono>
#include <memory>

#include <asio/steady_timer.hpp>

#include "http/buffer.hpp"
#include "http/session.hpp"

namespace http {
namespace {

constexpr std::size_t read_size = 64 * 1024;

// Reads land in a per-thread buffer and responses are built in a per-thread string: a
// connection keeps bytes of its own only when a head is cut short or the socket is full.
struct ThreadBuffers {
  std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(read_size);
  std::string out;
};

ThreadBuffers &thread_buffers() {
  thread_local ThreadBuffers buffers;
  return buffers;
}

// How long a closing connection keeps draining what the client still sends.
constexpr auto linger_time = std::chrono::seconds(5);

// Closes a connection without destroying the response in flight: closing a socket with unread
// input makes the kernel send a reset, and a client that has not read the response yet loses it.
// So the sending side is shut first and input read and dropped until the client closes too, or
// for linger_time at most.
class Lingering : public std::enable_shared_from_this<Lingering> {
public:
  explicit Lingering(Socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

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
    auto &buffer = thread_buffers().in;
    for (;;) {
      std::error_code ec;
      socket_.read_some(asio::buffer(buffer.get(), read_size), ec);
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
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                             asio::io_context::executor_type>
      timer_;
};

} // namespace

Task serve_connection(Socket socket, const Router &router) {
  std::error_code ec;
  socket.non_blocking(true, ec);
  Session session(router);
  HeldBytes held_in;  // an unfinished head
  HeldBytes held_out; // output the socket has not taken yet
  bool no_delay = false;
  // Readiness is edge-triggered: a wait only ends when new bytes arrive. So a wait is started
  // only after a read found the socket empty, and with no wait completed since.
  bool drained = false;

  for (;;) {
    if (drained && co_await wait_until(socket, Socket::wait_read))
      break;
    auto &tb = thread_buffers();
    std::size_t n = socket.read_some(asio::buffer(tb.in.get(), read_size), ec);
    if (ec == asio::error::would_block) {
      drained = true;
      continue;
    }
    if (ec) // the client closed or reset the connection: nobody is left to answer
      break;
    drained = n < read_size;

    std::string_view input(tb.in.get(), n);
    if (!held_in.empty()) {
      held_in.append(input);
      input = held_in.view();
    }
    tb.out.clear();
    std::size_t used = session.receive(input, tb.out);
    if (held_in.empty())
      held_in.append(input.substr(used));
    else
      held_in.consume(used);

    // Write what the socket takes; wait for room for the rest before reading anything more.
    std::size_t sent = socket.write_some(asio::buffer(tb.out), ec);
    if (ec == asio::error::would_block)
      ec.clear(), sent = 0;
    else if (ec)
      break;
    held_out.append(std::string_view(tb.out).substr(sent));
    while (!held_out.empty() && !ec) {
      if ((ec = co_await wait_until(socket, Socket::wait_write)))
        break;
      drained = false; // the reactor ran: a read edge may have been consumed meanwhile
      auto rest = held_out.view();
      sent = socket.write_some(asio::buffer(rest.data(), rest.size()), ec);
      if (ec == asio::error::would_block)
        ec.clear();
      else if (!ec)
        held_out.consume(sent);
    }
    if (ec) // the client went away
      break;
    if (session.closing()) {
      if (session.linger())
        std::make_shared<Lingering>(std::move(socket))->start();
      break;
    }
    // Responses on a kept connection go out at once, not held back by Nagle's algorithm
    // waiting for the client's delayed ACK.
    if (!no_delay) {
      socket.set_option(asio::ip::tcp::no_delay(true), ec);
      no_delay = true;
    }
  }
}

} // namespace http
