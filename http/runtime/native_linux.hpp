// The seam on Linux: what a socket and a thread's loop hold. A socket is a non-blocking
// descriptor in its thread's edge-triggered epoll set (added on its first wait); the loop is that
// set, waited on directly once per round, and an eventfd that wakes it.
#pragma once

#include <atomic>
#include <cerrno>
#include <coroutine>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <vector>

#include "http/runtime/readiness.hpp"

namespace http {

using Accepted = int; // a connected, non-blocking descriptor

// The runtime's errors on Linux: the C library's errno values (std::system_category), and the end
// of a stream's input (the system's read of nothing) in a category of the runtime's own.
inline bool would_block(const std::error_code &ec) {
  return ec == std::errc::operation_would_block;
}
std::error_code end_of_input();
inline std::error_code out_of_memory() {
  return {ENOMEM, std::system_category()};
}

// Signals after which a short read no longer proves the socket empty, so `readable` stays set
// until a read finds nothing: the peer's FIN or a reset (signalled once, possibly in the same
// edge as the last data, and never again), and TCP urgent data (a read stops short at the
// urgent mark with more data behind it, and no new edge comes for that data).
inline constexpr std::uint8_t read_to_empty = 4;

// A descriptor in the loop's set and the task that waits on it. `ready` is what the descriptor
// has signalled since a read or write last found it exhausted (Readiness bits, and
// read_to_empty); when a signal matches `wanted`, `wanted` is cleared and the task resumes.
struct Watcher {
  std::uint8_t ready = 0;
  std::uint8_t wanted = 0;
  bool added = false; // to the loop's set
  std::coroutine_handle<> task;
};

// A socket: a connection's, or the listener's as one loop watches it.
struct NativeSocket {
  int fd = -1;
  Watcher watcher{};

  // Adds it to the thread's loop on its first wait; false when the set cannot take it.
  bool watch();
  bool wait_ready(Readiness r) { return !watch() || (watcher.ready & r); }
  void wait_suspend(Readiness r, std::coroutine_handle<> h) {
    watcher.wanted = r;
    watcher.task = h;
  }
  bool wait_succeeded() const { return watcher.added && fd >= 0; }
};

// The listening socket: a non-blocking descriptor, owned.
struct NativeListener {
  int fd = -1;
};

// One accept loop's watch on the listening socket: its descriptor in that loop's set, with a
// watcher of the loop's own (every loop that accepts has one).
struct NativeListenerWatch {
  NativeSocket socket;
};

// Every loop accepts the connections it serves: each loop's set watches the one listening socket
// (EPOLLEXCLUSIVE: a new connection wakes one waiting loop, not all of them), and no connection is
// handed from one thread to another.
inline constexpr bool every_loop_accepts = true;

// The loop's own part; its calls are for the Linux files alone (EventLoop::native()).
struct NativeLoop {
  // Watches `fd` for reading and writing, edge-triggered, until it is closed or removed. The
  // watcher must stay where it is.
  bool add(int fd, Watcher &watcher);
  // Watches a listener for reading, level-triggered (each look at the set tells of it while a
  // connection is pending), waking this loop alone of those that wait on it (EPOLLEXCLUSIVE).
  // Adding it again puts this loop behind the others that wait on it.
  bool add_exclusive(int fd, Watcher &watcher);
  // Points the set at the watcher's new place, now watching for reading only (a socket whose
  // sending side is shut). False when the set cannot: `fd` is out of the set then.
  bool move(int fd, Watcher &watcher);
  void remove(int fd);

  int epoll_fd = -1;
  int wake_fd = -1; // an eventfd: stop() and a hand-over to a loop that waits make it readable
  bool stopped = false;
  std::atomic<bool> stop_asked{false};
  // A hand-over wakes the loop only when it waits in epoll_wait: a loop that is running takes
  // its inbox at the end of the round. Each side writes its flag before it reads the other's
  // (sequentially consistent), so at least one of them sees the other's.
  std::atomic<bool> waiting{false};
  std::atomic<bool> mail{false}; // the inbox has connections or tasks not yet taken
  std::mutex inbox_mutex;
  std::vector<int> inbox, handed_over;
  std::vector<std::coroutine_handle<>> to_resume, resuming; // the inbox's tasks
};

} // namespace http
