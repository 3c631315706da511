#include "http/runtime/connection.hpp"

#include <coroutine>
#include <memory>
#include <utility>

#include "http/core/kept.hpp"
#include "http/core/session.hpp"
#include "http/runtime/budget.hpp"
#include "http/runtime/clock.hpp"
#include "http/runtime/event_loop.hpp"
#include "http/runtime/held_bytes.hpp"
#include "http/runtime/task.hpp"
#include "http/runtime/turn_share.hpp"

namespace http {
namespace {

constexpr std::size_t read_size = std::size_t{64} * 1024;
// What a connection without a grant reads while others wait for the budget: enough for any
// ordinary head, and little left held if it is the start of a long one.
constexpr std::size_t lean_read_size = std::size_t{16} * 1024;
// What a connection may hold and still read on without a grant: the bit of a chunk line or of a
// short head that a read cut, which the next read nearly always ends.
constexpr std::size_t held_without_grant = std::size_t{16} * 1024;

// A grant for a head that goes on over several reads (budget.hpp): the longest head and one read
// behind it, and the reply. A reply costs at most 13 bytes per byte of its request line while it
// is built: a redirect turns each byte of the target into 6 (the Location, and the link in its
// HTML with `&` escaped), built in the route's scratch strings and copied into the output. While
// the request line has not all arrived, it may be as long as a head.
constexpr std::size_t max_held_head = max_head_bytes + read_size;
constexpr std::size_t reply_cost_per_byte = 13;
constexpr std::size_t reply_cost_fixed = 4096; // the status line and fields

std::size_t head_grant(std::string_view held) {
  auto start = held.find_first_not_of("\r\n");
  auto end = start == std::string_view::npos ? start : held.find('\n', start);
  std::size_t line = end == std::string_view::npos ? max_head_bytes : end - start + 1;
  return max_held_head + reply_cost_per_byte * line + reply_cost_fixed;
}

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
  Connection(Connection &&other) noexcept
      : stream_(std::move(other.stream_)), session_(std::move(other.session_)),
        held_in_(std::move(other.held_in_)), held_out_(std::move(other.held_out_)),
        charged_(std::exchange(other.charged_, 0)), granted_(other.granted_),
        queued_(other.queued_), may_read_(other.may_read_), no_delay_(other.no_delay_) {}
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  Connection &operator=(Connection &&) = delete;
  // Ended by its loop's end, perhaps while it waited: what it held leaves the budget, and nobody
  // is resumed any more.
  ~Connection() {
    if (queued_)
      ConnectionBudget::current().forget(this);
    if (charged_)
      ConnectionBudget::current().drop(charged_);
  }

  // What the task waits for before it goes on.
  enum class Wait : std::uint8_t {
    readable,
    writable,
    turn,   // it has had its fair share: its turn comes again once the thread's other work has run
    budget, // its head goes on, and the thread's budget cannot hold it yet
    over,   // the connection is over (closed, or handed to the lingering queue)
  };

  // Does everything that can be done without waiting: reads what has arrived, answers it and
  // writes what the socket takes. Returns what to wait for before calling again.
  Wait advance();
  Stream &stream() { return stream_; }

  // Wait::budget: queues for the grant advance() could not have; `task` goes on once granted.
  void wait_for_grant(std::coroutine_handle<> task);
  // The connection is over: what it held goes back to the budget, for those who wait.
  void finish() {
    held_in_.clear();
    held_out_.clear();
    settle(true);
  }

private:
  bool read_and_answer(std::size_t &share);
  bool send(std::string_view bytes);
  bool ask_grant();
  static void granted(void *self, std::coroutine_handle<> task, std::size_t bytes);
  void settle(bool head_done);

  Stream stream_;
  Session session_;
  HeldBytes held_in_;         // an unfinished head
  HeldBytes held_out_;        // output the socket has not taken yet
  std::uint32_t charged_ = 0; // to the thread's budget: a head's grant, or what it holds
  bool granted_ = false;      // the head being read has its grant
  bool queued_ = false;       // waiting for the grant
  bool may_read_ = true;      // the last read filled the buffer, or a wait says bytes have arrived
  bool no_delay_ = false;
};

Connection::Wait Connection::advance() {
  std::size_t share = turn_share;
  for (;;) {
    if (!held_out_.empty()) {
      bool sent = send(held_out_.view());
      settle(false);
      if (!sent)
        return Wait::over;
      if (!held_out_.empty())
        return Wait::writable; // nothing more is read until the client takes what it was sent
    }
    // The reply has all been written. Closing with bytes of the client's unread makes the kernel
    // reset the connection, and a reply that has not reached the client yet is lost: unless the
    // client said it sends no more (the session's decision) and its reply has all arrived, the
    // connection lingers.
    if (session_.closing()) {
      if (session_.lingers() || stream_.reply_at_risk())
        EventLoop::current().linger(std::move(stream_));
      return Wait::over;
    }
    if (!may_read_) {
      may_read_ = true;
      return Wait::readable;
    }
    if (share == 0)
      return Wait::turn;
    // A long head that goes on needs its grant before it is read further.
    if (held_in_.view().size() >= held_without_grant && !granted_ && !ask_grant())
      return Wait::budget;
    if (!read_and_answer(share))
      return Wait::over;
  }
}

// Reads once and answers every request that is complete. False when the connection is over.
bool Connection::read_and_answer(std::size_t &share) {
  auto &tb = thread_buffers();
  char *in = tb.in.get();
  std::size_t size = read_size;
  if (granted_)
    held_in_.reserve(max_held_head); // the head never moves again: its grant holds the longest
  else if (ConnectionBudget::current().waiting())
    size = lean_read_size;
  std::error_code ec;
  std::size_t n = stream_.read(in, size, ec);
  if (would_block(ec)) {
    may_read_ = false;
    return true;
  }
  if (ec) // the client closed or reset the connection: nobody is left to answer
    return false;
  may_read_ = n == size; // a short read emptied the socket
  share -= std::min(share, n);
  // A long head under its grant reads once per turn: a round then costs at most about one read
  // per ready connection, so a small request that arrives while hundreds of long heads flow in is
  // answered within a round or two. Their bytes land in memory nothing has touched yet, the
  // costliest kind of read, and reading them sooner would not answer them sooner: a long head's
  // client is the slow side, and its next read comes in the next round.
  if (granted_)
    share = 0;

  std::string_view input(in, n);
  if (!held_in_.empty()) {
    held_in_.append(input);
    input = held_in_.view();
  }
  tb.out.clear();
  std::size_t used = session_.receive(input, tb.out, http_date_now());
  if (session_.closing())
    held_in_.clear(); // nothing more is read: what is left of the input is never used
  else if (input.data() == in)
    held_in_.append(input.substr(used));
  else
    held_in_.consume(used);
  bool sent = send(tb.out);
  release_if_large(tb.out); // written, or kept in held_out_: a large reply leaves nothing here
  settle(used > 0 || session_.closing());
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

// Asks the thread's budget for the grant of the head held (what it holds already counts).
bool Connection::ask_grant() {
  auto grant = head_grant(held_in_.view());
  auto more = grant > charged_ ? grant - charged_ : 0;
  if (!ConnectionBudget::current().ask(charged_, more))
    return false;
  charged_ += static_cast<std::uint32_t>(more);
  granted_ = true;
  return true;
}

void Connection::wait_for_grant(std::coroutine_handle<> task) {
  auto grant = head_grant(held_in_.view());
  queued_ = true;
  ConnectionBudget::current().wait(this, task, charged_, grant > charged_ ? grant - charged_ : 0,
                                   &Connection::granted);
}

// Its turn has come: the task goes on in the thread's next round.
void Connection::granted(void *self, std::coroutine_handle<> task, std::size_t bytes) {
  auto &c = *static_cast<Connection *>(self);
  c.queued_ = false;
  c.charged_ += static_cast<std::uint32_t>(bytes);
  c.granted_ = true;
  EventLoop::current().defer(task);
}

// Charges the budget what the connection holds now, giving back the rest (and letting those who
// wait go on), except while a head goes on under its grant; `head_done`: a head was answered
// (or the connection closes), which ends its grant.
void Connection::settle(bool head_done) {
  if (granted_ && !head_done && !held_in_.empty())
    return;
  granted_ = false;
  auto held = held_in_.capacity() + held_out_.capacity();
  if (held == charged_)
    return;
  auto &budget = ConnectionBudget::current();
  if (held > charged_)
    budget.charge(held - charged_);
  else
    budget.give_back(charged_ - held);
  charged_ = static_cast<std::uint32_t>(held);
}

// Writes what the socket takes of `bytes` (all of held_out_, or fresh output) and keeps the rest
// in held_out_. False when the client has gone.
bool Connection::send(std::string_view bytes) {
  std::error_code ec;
  std::size_t sent = stream_.write(bytes, ec);
  if (would_block(ec))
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
    return wait_ != Wait::turn && wait_ != Wait::budget &&
           c_.stream().wait_ready(wait_ == Wait::readable ? readable : writable);
  }
  void await_suspend(std::coroutine_handle<> h) {
    if (wait_ == Wait::turn)
      EventLoop::current().defer(h);
    else if (wait_ == Wait::budget)
      c_.wait_for_grant(h);
    else
      c_.stream().wait_suspend(wait_ == Wait::readable ? readable : writable, h);
  }
  // Resumed by readiness, by its turn or by its grant; or the socket could not be waited on,
  // and the connection is over.
  Wait await_resume() {
    return wait_ == Wait::turn || wait_ == Wait::budget || c_.stream().wait_succeeded()
               ? c_.advance()
               : Wait::over;
  }

private:
  Connection &c_;
  Wait wait_;
};

// The task: read what has arrived, hand it to the session, write the replies; wait; again.
// A failure (std::bad_alloc, say) ends this connection alone: what it held goes back to the
// budget as at any other end, so that the connections waiting for it go on; then the task
// reports it (Task::promise_type::unhandled_exception).
Task run(Connection c) {
  try {
    for (auto wait = c.advance(); wait != Connection::Wait::over;)
      wait = co_await Until(c, wait);
  } catch (...) {
    c.finish();
    throw;
  }
  c.finish();
}

} // namespace

void serve_connection(Stream stream, const Router &router) {
  run(Connection(std::move(stream), router));
}

} // namespace http
