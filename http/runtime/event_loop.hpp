// One worker thread's event loop: the tasks that live on the thread (its connections, its
// lingering closes, its accept loop), the turns they take, the deadlines they wait for, and the
// connections handed to it by another thread's accept loop (on Windows). What is the same on every
// platform is here and in event_loop.cpp; the primitives under it are event_loop_linux.cpp (an
// edge-triggered epoll set of the thread's own, waited on directly once per round) and
// event_loop_windows.cpp (the thread's Asio io_context, on I/O completion ports).
//
// A round on Linux: wait for readiness (or for the earliest deadline), resume every task whose
// socket became ready and every task whose turn has come again, take the connections handed
// over, and end the waits whose deadline has come. A kept-alive request thus costs its read, its
// log line and its write; the wait is shared by every connection served in the round.
//
// Why not Asio's reactor on Linux: each of its socket waits re-arms the descriptor with an
// epoll_ctl call, and waiting on a set of our own through it costs a second epoll_wait and a
// re-arm per round. Asio's per-socket state and per-wait operation are not needed either, which
// keeps idle connections small.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "http/core/session.hpp"
#include "http/runtime/clock.hpp"
#include "http/runtime/held_bytes.hpp"
#include "http/runtime/lingering.hpp"
#include "http/runtime/listener.hpp"
#include "http/runtime/native.hpp"
#include "http/runtime/stream.hpp"
#include "http/runtime/task.hpp"

namespace http {

class EventLoop {
public:
  using Clock = std::chrono::steady_clock;

  // Throws std::system_error when the system cannot give it what it needs (out of
  // descriptors, say). It is the current loop of the constructing thread while it exists, and
  // of whichever thread runs it.
  // `linger_for`: how long a lingering close lasts at most (tests make it short).
  explicit EventLoop(std::chrono::milliseconds linger_for = linger_time);
  // The first loop, which runs the listener's completions on Windows (the same as the other
  // loops on Linux).
  explicit EventLoop(Listener &listener);
  // Ends what the loop still holds: the connections handed over but not yet started, and every
  // task that was started on it (each closes its connection).
  ~EventLoop();
  EventLoop(const EventLoop &) = delete;
  EventLoop &operator=(const EventLoop &) = delete;

  // The loop of the calling thread.
  static EventLoop &current() noexcept { return *current_; }

  // What the loop's connections use one at a time, each while it runs (connection.cpp), so that
  // a connection keeps bytes of its own only when a head is cut short or the socket is full: the
  // buffer reads land in, the string replies are built in (which keeps its memory from one turn
  // to the next only while it is small, kept.hpp), the core's space for building them, and the
  // Date value they carry.
  struct Scratch {
    std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(held_read_size);
    std::string out;
    SessionScratch session;
    DateClock date;
  };
  Scratch &scratch() noexcept { return scratch_; }

  // Whoever starts the connections handed over to this loop.
  class Starter {
  public:
    virtual void start(Accepted socket) noexcept = 0;

  protected:
    ~Starter() = default;
  };
  // Connections accepted on another thread, to be served on this one: hand_over() may be called
  // from any thread; each is given to the starter on this loop's thread soon after. False when
  // it could not be taken (out of memory): the socket is closed then, so that its client is not
  // left waiting.
  bool hand_over(Accepted socket) noexcept;
  // A task of this loop's, suspended, resumed on this loop's thread soon after, through the same
  // inbox and wake-up as a hand-over: resume() may be called from any thread (the memory budget
  // gives a waiting connection what it asked for wherever bytes come back). Throws
  // std::bad_alloc when it cannot be taken; the task is then not resumed.
  void resume(std::coroutine_handle<> task);
  void start_handed_over_with(Starter &starter) { starter_ = &starter; }

  // Runs until stop() is called, from any thread.
  void run() noexcept;
  void stop() noexcept;
  // One round: waits for readiness up to `max_wait_ms` (or less, for a deadline; -1: no limit),
  // then serves whatever is ready. Nothing in it fails: what the system reports is always handed
  // on.
  void round(int max_wait_ms) noexcept;

  // A task that has had its share: resumed once the thread's other ready work has run.
  void defer(std::coroutine_handle<> h);
  // A task resumed once `at` has come.
  void sleep_until(Clock::time_point at, std::coroutine_handle<> h);

  // Ends a connection without losing the reply in flight (lingering.hpp): shuts its sending side
  // and starts the task that drops what the client still sends until it closes or its time is
  // up.
  void linger(Stream &&stream) noexcept { lingering_.start(std::move(stream), *this); }
  // How many connections linger now.
  std::size_t lingering() const noexcept { return lingering_.open(); }
  // How many tasks live on this loop: its connections, its lingering closes, its accept loop.
  std::size_t tasks() const noexcept { return tasks_.size(); }

  // The platform's part of the loop, for the platform's own files.
  NativeLoop &native() noexcept { return native_; }

private:
  struct Sleeper {
    Clock::time_point at;
    std::coroutine_handle<> task;
  };
  friend class LingeringCloses; // its deadlines are the loop's (deadline_changed)

  // The round's policy, for the platform's round (Linux): the tasks deferred in earlier rounds
  // take their turn in this one; the round's wait ends at once when some do, else at the next
  // deadline (and at `max_wait_ms`; -1: no limit): begin_round() returns that wait, in ms, -1 for
  // none. take_turns() resumes them, after what the wait found ready; end_round() expires the
  // deadlines that have come.
  int begin_round(int max_wait_ms) noexcept;
  void take_turns() noexcept;
  void end_round() noexcept;
  Clock::time_point next_deadline() const noexcept;
  void expire(Clock::time_point now) noexcept;
  void deadline_changed() noexcept; // the platform's timer follows next_deadline()
  bool has_deadlines() const noexcept { return !sleepers_.empty() || !lingering_.empty(); }
  // The loop becomes the current one of the calling thread: the loop its tasks wait on, and the
  // list its new tasks join.
  void become_current() noexcept;
  void claim_thread() noexcept;   // unless the thread has one already
  void release_thread() noexcept; // the thread has none any more

  // The one thread_local of the loop: which loop is the thread's. Constant-initialised, so that
  // reading it is a plain load.
  static constinit thread_local EventLoop *current_;

  NativeLoop native_;
  Starter *starter_ = nullptr;
  Scratch scratch_;
  LingeringCloses lingering_;
  std::vector<Sleeper> sleepers_;
  std::vector<std::coroutine_handle<>> deferred_, turn_; // the next round's turns, this one's
  Task::List tasks_; // last: its tasks are ended while the rest of the loop is still whole
};

// co_await NextTurn{}: the task goes on once the thread's other ready work has run.
struct NextTurn {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { EventLoop::current().defer(h); }
  void await_resume() const noexcept {}
};

// co_await SleepUntil{at}: the task goes on once `at` has come.
struct SleepUntil {
  EventLoop::Clock::time_point at;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { EventLoop::current().sleep_until(at, h); }
  void await_resume() const noexcept {}
};

} // namespace http
