#include "http/runtime/connection.hpp"

#include <memory>

#include "http/core/kept.hpp"
#include "http/core/session.hpp"
#include "http/process/console.hpp"
#include "http/runtime/buffer.hpp"
#include "http/runtime/clock.hpp"
#include "http/runtime/task.hpp"

namespace http {
namespace {

constexpr std::size_t read_size = std::size_t{64} * 1024;

// Reads land in a per-thread buffer and responses are built in a per-thread string: a
// connection keeps bytes of its own only when a head is cut short or the socket is full. The
// string keeps its memory from one turn to the next only while it is small (kept.hpp).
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
  Connection(Stream stream, const Router &router) : stream_(std::move(stream)), session_(router) {}

  // What the task waits for before it goes on.
  enum class Wait : std::uint8_t {
    readable,
    writable,
    turn, // it has had its fair share: its turn comes again once the thread's other work has run
    over, // the connection is over (closed, or handed to the lingering queue)
  };

  // Does everything that can be done without waiting: reads what has arrived, answers it and
  // writes what the socket takes. Returns what to wait for before calling again.
  Wait advance();
  Stream &stream() { return stream_; }

private:
  bool receive(std::size_t &budget);
  bool send(std::string_view bytes);

  Stream stream_;
  Session session_;
  HeldBytes held_in_;    // an unfinished head
  HeldBytes held_out_;   // output the socket has not taken yet
  bool may_read_ = true; // the last read filled the buffer, or a wait says bytes have arrived
  bool no_delay_ = false;
};

Connection::Wait Connection::advance() {
  std::size_t budget = turn_share;
  for (;;) {
    if (!held_out_.empty()) {
      if (!send(held_out_.view()))
        return Wait::over;
      if (!held_out_.empty())
        return Wait::writable; // nothing more is read until the client takes what it was sent
    }
    // The reply has all been written. Closing with bytes of the client's unread makes the kernel
    // reset the connection, and a reply that has not reached the client yet is lost: unless the
    // client said it sends no more and its reply has all arrived, the connection lingers.
    if (session_.closing()) {
      if (!session_.client_ends() || stream_.reply_at_risk())
        stream_.close_lingering();
      return Wait::over;
    }
    if (!may_read_) {
      may_read_ = true;
      return Wait::readable;
    }
    if (budget == 0)
      return Wait::turn;
    if (!receive(budget))
      return Wait::over;
  }
}

// Reads once and answers every request that is complete. False when the connection is over.
bool Connection::receive(std::size_t &budget) {
  auto &tb = thread_buffers();
  char *in = tb.in.get();
  std::error_code ec;
  std::size_t n = stream_.read(in, read_size, ec);
  if (ec == asio::error::would_block) {
    may_read_ = false;
    return true;
  }
  if (ec) // the client closed or reset the connection: nobody is left to answer
    return false;
  may_read_ = n == read_size; // a short read emptied the socket
  budget -= std::min(budget, n);

  std::string_view input(in, n);
  if (!held_in_.empty()) {
    held_in_.append(input);
    input = held_in_.view();
  }
  tb.out.clear();
  std::size_t used = 0;
  {
    StdoutHold hold; // the batch's log lines, each written whole, under one take of the lock
    used = session_.receive(input, tb.out, http_date_now());
  }
  if (session_.closing())
    held_in_.clear(); // nothing more is read: what is left of the input is never used
  else if (input.data() == in)
    held_in_.append(input.substr(used));
  else
    held_in_.consume(used);
  bool sent = send(tb.out);
  release_if_large(tb.out); // written, or kept in held_out_: a large reply leaves nothing here
  if (!sent)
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

// The task's one awaiter, for every kind of wait: it keeps the task's frame small (the
// Connection and this). Once the wait is over, the connection goes on; resuming yields what to
// wait for next.
class Until {
public:
  using Wait = Connection::Wait;

  Until(Connection &c, Wait wait) : c_(c), wait_(wait) {}

  bool await_ready() {
    return wait_ != Wait::turn &&
           c_.stream().wait_ready(wait_ == Wait::readable ? readable : writable);
  }
  void await_suspend(std::coroutine_handle<> h) {
    if (wait_ == Wait::turn)
      c_.stream().turn_suspend(h);
    else
      c_.stream().wait_suspend(wait_ == Wait::readable ? readable : writable, h);
  }
  // Resumed by readiness or by its turn; or the socket could not be waited on, and the
  // connection is over.
  Wait await_resume() {
    return wait_ == Wait::turn || c_.stream().wait_succeeded() ? c_.advance() : Wait::over;
  }

private:
  Connection &c_;
  Wait wait_;
};

// The task: read what has arrived, hand it to the session, write the replies; wait; again.
Task run(Connection c) {
  for (auto wait = c.advance(); wait != Connection::Wait::over;)
    wait = co_await Until(c, wait);
}

} // namespace

void serve_connection(Stream stream, const Router &router) {
  run(Connection(std::move(stream), router));
}

} // namespace http
