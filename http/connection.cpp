#include "http/connection.hpp"

#include <cerrno>
#include <chrono>
#include <memory>

#include <asio/steady_timer.hpp>

#include "http/buffer.hpp"
#include "http/session.hpp"
#include "http/task.hpp"

#ifndef _WIN32
#include <sys/socket.h>
#endif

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

// Non-blocking reads and writes. On POSIX systems each call asks for it (MSG_DONTWAIT), which
// spares a system call per connection to switch the socket to non-blocking mode.
std::size_t read_now(Socket &socket, char *data, std::size_t size, std::error_code &ec) {
#ifdef _WIN32
  return socket.read_some(asio::buffer(data, size), ec);
#else
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), data, size, MSG_DONTWAIT);
    if (n > 0) {
      ec.clear();
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno != EINTR) {
      ec = std::error_code(errno, asio::error::get_system_category());
      return 0;
    }
  }
#endif
}

std::size_t write_now(Socket &socket, std::string_view bytes, std::error_code &ec) {
#ifdef _WIN32
  return socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
#else
  if (bytes.empty()) {
    ec.clear();
    return 0;
  }
  for (;;) {
    ssize_t n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      ec.clear();
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      ec = std::error_code(errno, asio::error::get_system_category());
      return 0;
    }
  }
#endif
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
      read_now(socket_, buffer.get(), read_size, ec);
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

// One connection's state: all a connection holds while it waits.
class Connection {
public:
  Connection(Socket &&socket, const Router &router) : socket_(std::move(socket)), session_(router) {}

  enum class Wait : std::uint8_t { readable, writable, nothing };

  // Does everything that can be done without waiting: reads what has arrived, answers it and
  // writes what the socket takes. Returns what to wait for before calling again; `nothing` once
  // the connection is over.
  Wait advance();
  Socket &socket() { return socket_; }

private:
  bool receive();
  bool send(std::string_view bytes);

  Socket socket_;
  Session session_;
  HeldBytes held_in_;  // an unfinished head
  HeldBytes held_out_; // output the socket has not taken yet
  bool may_read_ = true; // the last read filled the buffer, or a wait says bytes have arrived
  bool no_delay_ = false;
};

Connection::Wait Connection::advance() {
  for (;;) {
    if (!held_out_.empty()) {
      if (!send(held_out_.view()))
        return Wait::nothing;
      if (!held_out_.empty())
        return Wait::writable; // nothing more is read until the client takes what it was sent
    }
    if (session_.closing()) {
      if (session_.linger())
        std::make_shared<Lingering>(std::move(socket_))->start();
      return Wait::nothing;
    }
    if (!may_read_) {
      // Asio re-arms the descriptor when a wait starts, so bytes that came in since the last read
      // end the wait at once.
      may_read_ = true;
      return Wait::readable;
    }
    if (!receive())
      return Wait::nothing;
  }
}

// Reads once and answers every request that is complete. False when the connection is over.
bool Connection::receive() {
  auto &tb = thread_buffers();
  std::error_code ec;
  std::size_t n = read_now(socket_, tb.in.get(), read_size, ec);
  if (ec == asio::error::would_block) {
    may_read_ = false;
    return true;
  }
  if (ec) // the client closed or reset the connection: nobody is left to answer
    return false;
  may_read_ = n == read_size; // a short read emptied the socket

  std::string_view input(tb.in.get(), n);
  if (!held_in_.empty()) {
    held_in_.append(input);
    input = held_in_.view();
  }
  tb.out.clear();
  std::size_t used = session_.receive(input, tb.out);
  if (input.data() == tb.in.get())
    held_in_.append(input.substr(used));
  else
    held_in_.consume(used);
  if (!send(tb.out))
    return false;

  // Responses on a kept connection go out at once, not held back by Nagle's algorithm waiting
  // for the client's delayed ACK.
  if (!no_delay_ && !session_.closing()) {
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    no_delay_ = true;
  }
  return true;
}

// Writes what the socket takes of `bytes` (all of held_out_, or fresh output) and keeps the rest
// in held_out_. False when the client has gone.
bool Connection::send(std::string_view bytes) {
  std::error_code ec;
  std::size_t sent = write_now(socket_, bytes, ec);
  if (ec == asio::error::would_block)
    sent = 0;
  else if (ec)
    return false;
  if (bytes.data() == held_out_.view().data())
    held_out_.consume(sent);
  else
    held_out_.append(bytes.substr(sent));
  return true;
}

// The task: one straight loop of "do what can be done, then wait for the socket". Its frame holds
// the Connection and little else.
Task run(Connection c) {
  for (auto wait = c.advance(); wait != Connection::Wait::nothing; wait = c.advance()) {
    if (co_await wait_until(c.socket(), wait == Connection::Wait::readable ? Socket::wait_read : Socket::wait_write))
      break;
  }
}

} // namespace

void serve_connection(Socket socket, const Router &router) {
#ifdef _WIN32
  std::error_code ec;
  socket.non_blocking(true, ec);
#endif
  run(Connection(std::move(socket), router));
}

} // namespace http
