// What a Stream (stream.hpp) holds on POSIX systems, and its waits: a non-blocking descriptor
// in the thread's edge-triggered epoll set (event_loop.hpp), added on its first wait.
#pragma once

#include <coroutine>

#include "http/runtime/event_loop.hpp"
#include "http/runtime/readiness.hpp"

namespace http {

using Accepted = int; // a connected, non-blocking descriptor

struct NativeStream {
  int fd;
  EventLoop::Entry entry{};

  bool watched() const { return entry.on_ready != nullptr; }
  bool watch(); // adds it to the thread's loop on first use; false when the set cannot take it

  bool wait_ready(Readiness r) { return !watch() || (entry.ready & r); }
  void wait_suspend(Readiness r, std::coroutine_handle<> h) {
    entry.wanted = r;
    entry.context = h.address();
  }
  bool wait_succeeded() const { return watched(); }
  void turn_suspend(std::coroutine_handle<> h) { EventLoop::current().defer(h); }
};

} // namespace http
