// The budget of the bytes the process holds for its connections between reads and writes:
// unfinished request heads, replies the socket has not taken, and the replies being built for
// long request lines. Without it a few dozen clients sending unfinished 1 MB heads (which must
// be accepted, with no cap on connections and no time-out) would have the process killed for
// memory, and every connection with it.
//
// The budget is one number for the whole process, a share of the memory it may use
// (process/memory.hpp), whatever the number of threads: a connection on any thread takes from
// it, and one that waits is resumed on its own thread (EventLoop::resume) when bytes come back
// on another.
//
// What is charged is what a connection holds, as it holds it, never what a head might become:
// - A read never waits, so the bytes that end a head are read and answered however full the
//   budget is, and a request whose head arrives whole in one read, answered with a reply the
//   socket takes, costs the budget nothing and touches nothing shared. What a read leaves held
//   is charged after it, even past the limit (one read per connection; 16 KiB while others wait).
// - A connection whose read leaves it holding 16 KiB or more of a head asks whether there is room
//   for what its next read may add; a head whose long request line may have ended asks, before
//   it is answered, for what its reply can cost while it is built (the core's bound per byte of
//   the target, response.hpp). Once the read or the answer is done, the connection is charged
//   what it holds (the rest of the head, the reply the socket has not taken), and the rest goes
//   back.
// - A connection whose ask does not fit stops: TCP's flow control holds its client, and nothing
//   is lost. When bytes come back, waiting connections go on in the order they stopped, each as
//   soon as its ask fits (one that does not fit yet lets smaller ones behind it go on, since what
//   it waits for may be a reply whose client never reads it). One that waits again for the same
//   head keeps its place, before those that had not waited yet when it went on.
// - The budget cannot wedge: when none fits, nobody runs and none of those resumed is still
//   using what it was given, the first that would fit but for what the waiting connections hold
//   goes on anyway (when every byte charged is theirs, whatever it asked for: nobody else will
//   give any back) and reads its head to its end without asking again: it "runs"; its reply asks
//   like any other. One connection runs at a time, so the process passes its limit by one head
//   at most, beside what the waiting connections hold: bytes their clients sent, each taken
//   while there was room.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace http {

class EventLoop;
class MemoryBudget;

// One connection's account with the budget: what it is charged, and whether it waits, has been
// given what it asked for, or runs. Only the connection's own thread calls it.
class BudgetAccount {
public:
  BudgetAccount() = default;
  BudgetAccount(BudgetAccount &&other) noexcept;
  BudgetAccount(const BudgetAccount &) = delete;
  BudgetAccount &operator=(const BudgetAccount &) = delete;
  BudgetAccount &operator=(BudgetAccount &&) = delete;
  // What it is charged goes back (and the connections waiting go on); a wait ends unanswered.
  ~BudgetAccount() { close(); }

  std::size_t charged() const { return charged_; }
  // What it asked for was given (by ask, or to its wait), until the next settle(). A connection
  // that runs is always granted until its head is answered.
  bool granted() const { return state_ != State::none; }
  bool runs() const { return state_ == State::runs; }

  // Asks for `more` bytes beside those charged: true when they are charged now.
  bool ask(std::size_t more);
  // Whether there is room for `more` bytes beside those charged, taking none: what a connection
  // reading a long head asks after each read, for its next one.
  bool has_room(std::size_t more);
  // Once ask() said no: `task` is resumed on its loop once `more` have been given (or it runs).
  void wait(std::coroutine_handle<> task, std::size_t more);
  // Resumed from its wait: it holds what it was given.
  void resumed() {
    queued_ = false;
    again_ = true;
  }
  // The connection holds `held` bytes now: it is charged that, giving back (or charging) the
  // difference. `head_done`: a head was answered (or the connection ends), which ends what was
  // given and its running.
  void settle(std::size_t held, bool head_done);
  // What it was given (room for a read, or for a reply) has been used: it ends, unless the
  // connection runs.
  void end_grant();
  // Gives back all it is charged and leaves the queue.
  void close() noexcept;

private:
  friend class MemoryBudget;
  // granted: by ask(); resumed: by the queue, to a connection that waited.
  enum class State : std::uint8_t { none, granted, resumed, runs };
  // Leaves its state for `next`: what was given ends, or its running.
  void leave_state(State next);

  std::uint32_t charged_ = 0;
  State state_ = State::none;
  bool queued_ : 1 = false;
  bool again_ : 1 = false; // it has waited since its head began
};

class MemoryBudget {
public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget &) = delete;
  MemoryBudget &operator=(const MemoryBudget &) = delete;
  MemoryBudget(MemoryBudget &&) = delete;
  MemoryBudget &operator=(MemoryBudget &&) = delete;
  ~MemoryBudget() = default;

  // The process's budget; its limit is default_limit() unless set_limit says otherwise.
  static MemoryBudget &process();

  // What the process may hold for its connections by default: a quarter of the memory it may
  // use (the rest: the process itself, each thread's buffers, what reads that never wait leave
  // held, and the kernel's socket buffers, which a cgroup charges too).
  static std::size_t default_limit();

  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  void set_limit(std::size_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }
  // Bytes charged now, the most charged at once since reset_peak(), and how many connections
  // wait.
  std::size_t held() const { return held_.load(); }
  std::size_t peak() const { return peak_.load(); }
  void reset_peak() { peak_.store(held_.load()); }
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

private:
  friend class BudgetAccount;
  enum class Answer : std::uint8_t { no, yes, run };
  struct Waiting {
    BudgetAccount *account = nullptr;
    EventLoop *loop = nullptr;
    std::coroutine_handle<> task;
    std::size_t more = 0;
    bool again = false; // it waited before for this head: it goes before the new ones
  };

  Answer ask(BudgetAccount &account, std::size_t more, bool take);
  void wait(BudgetAccount &account, std::coroutine_handle<> task, std::size_t more,
            BudgetAccount::State was);
  void forget(BudgetAccount &account);
  void charge(std::size_t bytes);
  void give_back(std::size_t bytes);
  bool take_if_fits(std::size_t more);
  void note_peak(std::size_t held);
  // With mutex_ held:
  void grant_in_order();
  bool go_on(std::size_t i, BudgetAccount::State state);
  // One of running_ or resumed_ is over: when none is left, the queue is looked at again.
  void ended(std::atomic<int> &count);

  std::atomic<std::size_t> limit_;
  // Apart from what every reader of the budget looks at (the limit, how many wait), so that
  // charging does not take their cache line away from the other threads.
  alignas(64) std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
  alignas(64) std::atomic<std::size_t> waiting_{0};
  std::atomic<int> running_{0}; // connections that run: one at most
  std::atomic<int> resumed_{0}; // connections resumed with what they asked for, not yet used
  std::mutex mutex_;
  std::size_t waiting_held_ = 0; // of held_: charged to the waiting connections
  std::deque<Waiting> queue_;
};

} // namespace http
