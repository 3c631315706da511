#include "http/runtime/connection.hpp"

#include <memory>

#include "http/core/session.hpp"
#include "http/process/console.hpp"
#include "http/runtime/buffer.hpp"
#include "http/runtime/clock.hpp"
#include "http/runtime/task.hpp"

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

// One connection's state: all a connection holds while it waits.
class Connection {
public:
  Connection(Accepted socket, const Router &router) : stream_(std::move(socket)), session_(router) {}

  enum class Wait : std::uint8_t { readable, writable, nothing };

  // Does everything that can be done without waiting: reads what has arrived, answers it and
  // writes what the socket takes. Returns what to wait for before calling again; `nothing` once
  // the connection is over.
  Wait advance();
  Stream &stream() { return stream_; }

private:
  bool receive();
  bool send(std::string_view bytes);

  Stream stream_;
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
        stream_.linger_close();
      return Wait::nothing;
    }
    if (!may_read_) {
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
  std::size_t n = stream_.read(tb.in.get(), read_size, ec);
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
  std::size_t used;
  {
    StdoutHold hold; // the batch's log lines, each written whole, under one take of the lock
    used = session_.receive(input, tb.out, http_date_now());
  }
  if (input.data() == tb.in.get())
    held_in_.append(input.substr(used));
  else
    held_in_.consume(used);
  if (!send(tb.out))
    return false;

  // Responses on a kept connection go out at once, not held back by Nagle's algorithm waiting
  // for the client's delayed ACK.
  if (!no_delay_ && !session_.closing()) {
    stream_.set_no_delay();
    no_delay_ = true;
  }
  return true;
}

// Writes what the socket takes of `bytes` (all of held_out_, or fresh output) and keeps the rest
// in held_out_. False when the client has gone.
bool Connection::send(std::string_view bytes) {
  std::error_code ec;
  std::size_t sent = stream_.write(bytes, ec);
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
    if (!co_await c.stream().wait(wait == Connection::Wait::readable ? readable : writable))
      break;
  }
}

} // namespace

void serve_connection(Accepted socket, const Router &router) {
  run(Connection(std::move(socket), router));
}

} // namespace http
