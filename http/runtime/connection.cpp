#include "http/runtime/connection.hpp"

#include <coroutine>
#include <memory>
#include <utility>

#include "http/core/kept.hpp"
#include "http/core/session.hpp"
#include "http/runtime/budget.hpp"
#include "http/runtime/event_loop.hpp"
#include "http/runtime/held_bytes.hpp"
#include "http/runtime/task.hpp"
#include "http/runtime/turn_share.hpp"

namespace http {
namespace {

constexpr std::size_t read_size = held_read_size;
// What a connection without a grant reads while others wait for the budget: enough for any
// ordinary head, and little left held if it is the start of a long one.
constexpr std::size_t lean_read_size = std::size_t{16} * 1024;
// What a connection may hold and still read on without asking the budget: the bit of a chunk
// line or of a short head that a read cut, which the next read nearly always ends.
constexpr std::size_t held_without_grant = std::size_t{16} * 1024;
// A request line shorter than this makes a reply that costs the thread no more than the replies
// to any one read: only a longer one asks the budget before it is answered.
constexpr std::size_t long_line = std::size_t{4} * 1024;

// What answering `input` may cost while the reply is built (the core's bound, response.hpp),
// when its first head has a long request line and may have ended in the bytes from `fresh_from`
// on (else the previous answer would have found the end); 0 when no such head can be answered.
std::size_t reply_cost(std::string_view input, std::size_t fresh_from) {
  if (input.size() < long_line)
    return 0;
  auto start = input.find_first_not_of("\r\n");
  if (start == std::string_view::npos)
    return 0;
  auto end = input.find('\n', start);
  if (end == std::string_view::npos || end - start + 1 < long_line)
    return 0;
  // The empty line that ends the head may begin two bytes before the fresh ones.
  auto head = input.substr(start);
  std::size_t scanned = fresh_from > start + 2 ? fresh_from - start - 2 : 0;
  if (find_head_end(head, scanned) == 0)
    return 0;
  return build_bytes_per_target_byte * (end - start + 1) + reply_fixed_bytes;
}

// One connection's state: all a connection holds while it waits. It is the transport loop; what
// it holds is charged to the process's budget through its account (budget.hpp).
class Connection {
public:
  Connection(Stream stream, const Router &router) : stream_(std::move(stream)), session_(router) {}
  Connection(Connection &&other) noexcept
      : stream_(std::move(other.stream_)), session_(std::move(other.session_)),
        held_in_(std::move(other.held_in_)), held_out_(std::move(other.held_out_)),
        account_(std::move(other.account_)), may_read_(other.may_read_), no_delay_(other.no_delay_),
        answer_held_(other.answer_held_) {}
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  Connection &operator=(Connection &&) = delete;
  ~Connection() = default; // ended by its loop's end, perhaps while it waited: its account closes

  // What the task waits for before it goes on.
  enum class Wait : std::uint8_t {
    readable,
    writable,
    turn,   // it has had its fair share: its turn comes again once the thread's other work has run
    budget, // its head goes on, and the budget cannot hold its next read or its reply yet
    over,   // the connection is over (closed, or handed to the lingering queue)
  };

  // Does everything that can be done without waiting: reads what has arrived, answers it and
  // writes what the socket takes. Returns what to wait for before calling again.
  Wait advance();
  Stream &stream() { return stream_; }

  // Wait::budget: waits for what advance() asked for; `task` goes on once it is given.
  void wait_for_budget(std::coroutine_handle<> task) { account_.wait(task, asked()); }
  void resumed_by_budget() { account_.resumed(); }
  // The connection is over: what it held goes back to the budget, for those who wait.
  void finish() {
    held_in_.clear();
    held_out_.clear();
    account_.close();
  }

private:
  enum class Step : std::uint8_t { go_on, wait, over };
  Step read_and_answer(std::size_t &share);
  Step answer(std::string_view fresh);
  bool send(std::string_view bytes);
  std::size_t asked() const;
  void settle(bool head_done) {
    account_.settle(held_in_.capacity() + held_out_.capacity(), head_done);
  }

  Stream stream_;
  Session session_;
  HeldBytes held_in_;  // an unfinished head
  HeldBytes held_out_; // output the socket has not taken yet
  // In what would be the padding after it.
  [[no_unique_address]] BudgetAccount account_;
  bool may_read_ : 1 = true;  // the last read filled the buffer, or a wait says bytes have arrived
  bool no_delay_ : 1 = false; // set on the socket
  bool answer_held_ : 1 = false; // the head held has ended: answered once its reply fits
};

// What the connection waits for: room for its reply, or for what its next read can add to the
// head it holds.
std::size_t Connection::asked() const {
  if (answer_held_)
    return reply_cost(held_in_.view(), 0);
  return held_in_.capacity_for(held_in_.view().size() + read_size) - held_in_.capacity();
}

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
    Step step = Step::go_on;
    if (answer_held_) {
      // Its reply was given room: the head held is answered before anything more is read.
      step = answer({});
    } else {
      if (!may_read_) {
        may_read_ = true;
        account_.end_grant(); // room given for a read that must wait for its bytes goes back
        return Wait::readable;
      }
      if (share == 0)
        return Wait::turn;
      step = read_and_answer(share);
    }
    if (step == Step::wait)
      return Wait::budget;
    if (step == Step::over)
      return Wait::over;
  }
}

// Reads once and answers every request that is complete.
Connection::Step Connection::read_and_answer(std::size_t &share) {
  auto &tb = EventLoop::current().scratch();
  char *in = tb.in.get();
  std::size_t size = read_size;
  if (!account_.granted() && MemoryBudget::process().waiting())
    size = lean_read_size;
  std::error_code ec;
  std::size_t n = stream_.read(in, size, ec);
  if (would_block(ec)) {
    may_read_ = false;
    account_.end_grant();
    return Step::go_on;
  }
  if (ec) // the client closed or reset the connection: nobody is left to answer
    return Step::over;
  may_read_ = n == size; // a short read emptied the socket
  share -= std::min(share, n);
  // A long head reads once per turn: a round then costs at most about one read per ready
  // connection, so a small request that arrives while hundreds of long heads flow in is answered
  // within a round or two. Their bytes land in memory nothing has touched yet, the costliest kind
  // of read, and reading them sooner would not answer them sooner: a long head's client is the
  // slow side, and its next read comes in the next round.
  if (held_in_.view().size() >= held_without_grant)
    share = 0;
  auto step = answer(std::string_view(in, n));
  // A read that leaves a long head held without room for another is the last until there is.
  // The read itself never waits: the bytes that end a head are read and answered however full
  // the budget is.
  if (step == Step::go_on && held_in_.view().size() >= held_without_grant && !account_.runs() &&
      !account_.has_room(asked()))
    return Step::wait;
  account_.end_grant();
  return step;
}

// Answers what is complete of the held head and `fresh`, unless a long request line's reply does
// not fit yet: then the input is held, and answered once it does (answer_held_).
Connection::Step Connection::answer(std::string_view fresh) {
  auto &tb = EventLoop::current().scratch();
  std::string_view input = fresh;
  std::size_t fresh_from = 0;
  if (!held_in_.empty() && !fresh.empty()) {
    fresh_from = held_in_.view().size();
    held_in_.append(fresh);
    settle(false); // what the read was given for is what the head holds now
  }
  if (!held_in_.empty())
    input = held_in_.view();
  // A connection that runs read its head without asking; its reply asks like any other. One
  // resumed with room for its reply (answer_held_) has it.
  if (!answer_held_) {
    if (auto more = reply_cost(input, fresh_from); more && !account_.ask(more)) {
      if (input.data() == fresh.data())
        held_in_.append(fresh);
      settle(false);
      answer_held_ = true;
      return Step::wait;
    }
  }
  answer_held_ = false;
  tb.out.clear();
  std::size_t used = session_.receive(input, tb.out, tb.date.now(), tb.session);
  if (session_.closing())
    held_in_.clear(); // nothing more is read: what is left of the input is never used
  else if (input.data() == fresh.data())
    held_in_.append(input.substr(used));
  else
    held_in_.consume(used);
  bool sent = send(tb.out);
  release_if_large(tb.out); // written, or kept in held_out_: a large reply leaves nothing here
  settle(used > 0 || session_.closing());
  if (!sent)
    return Step::over;

  // Responses on a kept connection go out at once, not held back by Nagle's algorithm waiting
  // for the client's delayed ACK.
  if (!no_delay_ && !session_.closing()) {
    stream_.set_no_delay();
    no_delay_ = true;
  }
  return Step::go_on;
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
      c_.wait_for_budget(h);
    else
      c_.stream().wait_suspend(wait_ == Wait::readable ? readable : writable, h);
  }
  // Resumed by readiness, by its turn or by the budget; or the socket could not be waited on,
  // and the connection is over.
  Wait await_resume() {
    if (wait_ == Wait::budget)
      c_.resumed_by_budget();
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
