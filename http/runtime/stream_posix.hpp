// What a Stream (stream.hpp) holds on POSIX systems, and its waits: a non-blocking descriptor
// in the thread's edge-triggered epoll set (event_loop.hpp), added on its first wait.
#pragma once

#include <coroutine>

#include "http/runtime/event_loop.hpp"
#include "http/runtime/readiness.hpp"

namespace http {

using Accepted = int; // a connected, non-blocking descriptor

// Resumes the connection's task when its socket is ready.
struct TaskWatcher final : EventLoop::Watcher {
  void on_ready() noexcept override { task.resume(); }

  bool added = false; // to the loop's set
  std::coroutine_handle<> task;
};

struct NativeStream {
  int fd = -1;
  TaskWatcher watcher{};

  bool watched() const { return watcher.added; }
  bool watch(); // adds it to the thread's loop on first use; false when the set cannot take it

  bool wait_ready(Readiness r) { return !watch() || (watcher.ready & r); }
  void wait_suspend(Readiness r, std::coroutine_handle<> h) {
    watcher.wanted = r;
    watcher.task = h;
  }
  bool wait_succeeded() const { return watched(); }
  void turn_suspend(std::coroutine_handle<> h) { EventLoop::current().defer(h); }
};

} // namespace http
