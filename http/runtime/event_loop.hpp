// One worker thread's event loop (Linux): an edge-triggered epoll set of its own, waited on
// directly, once per round.
//
// A round: wait for readiness (or for the earliest deadline), resume every task whose socket
// became ready and every task whose turn has come again, drop what lingering connections were
// sent, and close those whose client has closed or whose time is up. A kept-alive request thus
// costs its read, its log line and its write; the wait is shared by every connection served in the
// round.
//
// Why not Asio's reactor here: each of its socket waits re-arms the descriptor with an epoll_ctl
// call, and waiting on a set of our own through it costs a second epoll_wait and a re-arm per
// round. Asio's per-socket state and per-wait operation are not needed either, which keeps idle
// connections small.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <mutex>
#include <vector>

#include "http/runtime/lingering.hpp"
#include "http/runtime/readiness.hpp"
#include "http/runtime/task.hpp"

namespace http {

// Signals after which a short read no longer proves the socket empty, so `readable` stays set
// until a read finds nothing: the peer's FIN or a reset (signalled once, possibly in the same
// edge as the last data, and never again), and TCP urgent data (a read stops short at the
// urgent mark with more data behind it, and no new edge comes for that data).
inline constexpr std::uint8_t read_to_empty = 4;

class EventLoop {
public:
  using Clock = std::chrono::steady_clock;

  // Whoever watches a descriptor: `ready` is what the descriptor has signalled since its
  // watcher last found it exhausted (Readiness bits, and read_to_empty); when a signal matches
  // `wanted`, `wanted` is cleared and on_ready() runs.
  class Watcher {
  public:
    virtual void on_ready() noexcept = 0;

    std::uint8_t ready = 0;
    std::uint8_t wanted = 0;

  protected:
    Watcher() = default;
    Watcher(const Watcher &) = default;
    Watcher &operator=(const Watcher &) = default;
    ~Watcher() = default;
  };

  // Throws std::system_error when the system cannot give it what it needs (out of
  // descriptors, say). It is the current loop of the constructing thread while it exists, and
  // of whichever thread runs it.
  // `linger_for`: how long a lingering close lasts at most (tests make it short).
  explicit EventLoop(std::chrono::milliseconds linger_for = linger_time);
  // Ends what the loop still holds: the connections handed over but not yet started, every task
  // that was started on it (each closes its connection), and the lingering connections.
  ~EventLoop();
  EventLoop(const EventLoop &) = delete;
  EventLoop &operator=(const EventLoop &) = delete;

  // The loop of the calling thread.
  static EventLoop &current();

  // Watches `fd` for reading and writing, edge-triggered, until it is closed. The watcher must
  // stay where it is.
  bool add(int fd, Watcher &watcher);
  // Watches a listening socket, level-triggered.
  bool add_listener(int fd, Watcher &watcher);
  // Stops watching `fd` (closing it does that too).
  void remove(int fd);

  // Whoever starts the connections handed over to this loop.
  class Starter {
  public:
    virtual void start(int fd) noexcept = 0;

  protected:
    ~Starter() = default;
  };
  // Connections accepted on another thread, to be served on this one: hand_over() may be called
  // from any thread; each descriptor is given to the starter on this loop's thread, in a round
  // soon after. False when the inbox could not take it (out of memory): the descriptor is closed
  // then, so that its client is not left waiting.
  bool hand_over(int fd) noexcept;
  void start_handed_over_with(Starter &starter) { starter_ = &starter; }

  // Runs rounds until stop() is called, from any thread.
  void run() noexcept;
  void stop() noexcept;
  // One round: waits for readiness up to `max_wait_ms` (or less, for a deadline; -1: no limit),
  // then serves whatever is ready. Nothing in it fails: what the kernel reports is always
  // handed on.
  void round(int max_wait_ms) noexcept;

  // The tasks that have had their share: resumed in the next round, after the waits.
  void defer(std::coroutine_handle<> h) { deferred_.push_back(h); }

  // Takes a connection whose sending side is shut into the lingering queue (lingering.hpp).
  // `watched`: the descriptor is in the set already (its watcher about to go); `maybe_input`:
  // input may be waiting.
  void linger(int fd, bool watched, bool maybe_input) noexcept;
  // How many connections linger now.
  std::size_t lingering() const noexcept { return lingering_.open(); }

  // Whoever is woken by the loop's one alarm (the accept back-off's).
  class Alarm {
  public:
    virtual void on_alarm() noexcept = 0;

  protected:
    ~Alarm() = default;
  };
  // Wakes `alarm` once `at` has come (instead of whatever alarm was set before).
  void set_alarm(Clock::time_point at, Alarm &alarm);

  // How many tasks started on this loop are alive.
  std::size_t tasks() const noexcept { return tasks_.size(); }

private:
  struct Lingering final : Watcher {
    Lingering(int fd, Clock::time_point until) : fd(fd), until(until) {}
    void on_ready() noexcept override { current().drain(*this); }
    bool open() const noexcept { return fd >= 0; }
    bool busy() const noexcept { return queued; }

    int fd; // -1 once closed
    Clock::time_point until;
    bool queued = false; // in drain_next_: it had its share with input left
  };
  struct Wake final : Watcher { // stop() or hand_over() was called
    explicit Wake(EventLoop &loop) : loop(loop) {}
    void on_ready() noexcept override { loop.woken(); }
    EventLoop &loop;
  };

  int timeout_ms(Clock::time_point now) const;
  void take_turns() noexcept;
  void expire(Clock::time_point now) noexcept;
  void drain(Lingering &l) noexcept;
  void close(Lingering &l) noexcept;
  void woken() noexcept; // stop() or hand_over() was called
  void become_current() noexcept;

  void take_handed_over() noexcept;

  int epoll_fd_;
  int wake_fd_ = -1; // an eventfd: stop() and a hand-over to a loop that waits make it readable
  Wake wake_{*this};
  bool stopped_ = false;
  std::atomic<bool> stop_asked_{false};
  // A hand-over wakes the loop only when it waits in epoll_wait: a loop that is running takes
  // its inbox at the end of the round. Each side writes its flag before it reads the other's
  // (sequentially consistent), so at least one of them sees the other's.
  std::atomic<bool> waiting_{false};
  std::atomic<bool> mail_{false}; // the inbox has connections not yet taken
  std::mutex inbox_mutex_;
  std::vector<int> inbox_, handed_over_;
  Starter *starter_ = nullptr;
  std::vector<std::coroutine_handle<>> deferred_, turn_;
  LingerQueue<Lingering> lingering_;
  std::vector<Lingering *> drain_next_, drain_now_; // those whose share ran out, and their turn
  Clock::time_point alarm_at_ = Clock::time_point::max();
  Alarm *alarm_ = nullptr;
  Task::List tasks_; // last: its tasks are ended while the rest of the loop is still whole
};

} // namespace http
