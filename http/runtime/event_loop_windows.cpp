// A thread's loop on Windows: the thread's Asio io_context (I/O completion ports). Turns and
// hand-overs are handlers posted to it; one timer follows the earliest deadline.
#include "http/runtime/event_loop.hpp"

#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace http {

EventLoop::EventLoop(std::chrono::milliseconds linger_for) : lingering_(linger_for) {
  native_.owned = std::make_unique<asio::io_context>(1);
  native_.shared = native_.owned.get();
  native_.timer.emplace(native_.shared->get_executor());
  claim_thread();
}

EventLoop::EventLoop(Listener &listener) : lingering_(linger_time) {
  native_.shared = &listener.native().context;
  native_.timer.emplace(native_.shared->get_executor());
  claim_thread();
}

// The context is not run again: what is still in it (waits, turns, connections handed over) is
// destroyed with it, never run.
EventLoop::~EventLoop() {
  become_current();
  tasks_.end_all();
  release_thread();
}

void EventLoop::stop() noexcept {
  native_.context().stop();
}

bool EventLoop::hand_over(Accepted socket) noexcept {
  try {
    asio::post(native_.context(),
               [this, s = std::move(socket)]() mutable { starter_->start(std::move(s)); });
    return true;
  } catch (...) {
    return false; // the socket was closed with the handler that could not be posted
  }
}

void EventLoop::resume(std::coroutine_handle<> task) {
  asio::post(native_.context(), [task] { task.resume(); });
}

void EventLoop::defer(std::coroutine_handle<> h) {
  asio::post(native_.context(), [h] { h.resume(); });
}

// The timer is set again only for an earlier deadline; when it fires, it expires what is due
// and follows the next one.
void EventLoop::deadline_changed() noexcept {
  auto next = next_deadline();
  if (next >= native_.timer_at)
    return;
  native_.timer_at = next;
  try {
    native_.timer->expires_at(next);
    native_.timer->async_wait([this](const std::error_code &ec) {
      if (ec)
        return; // set again: the new wait has it
      native_.timer_at = Clock::time_point::max();
      expire(Clock::now());
      deadline_changed();
    });
  } catch (...) {
    native_.timer_at = Clock::time_point::max(); // the next deadline to come tries again
  }
}

void EventLoop::run() noexcept {
  become_current();
  auto guard = asio::make_work_guard(native_.context());
  for (;;) {
    try {
      native_.context().run();
      return;
    } catch (...) {
      // A failure inside one connection's work (out of memory) ends that work, not serving.
    }
  }
}

void EventLoop::round(int max_wait_ms) noexcept {
  become_current();
  auto &context = native_.context();
  try {
    context.restart();
    // A context with nothing to do returns at once: the guard makes an idle loop's round wait, as
    // on Linux, until a hand-over, a wake-up, stop() or `max_wait_ms`.
    auto guard = asio::make_work_guard(context);
    if (max_wait_ms < 0)
      context.run_one();
    else
      context.run_one_for(std::chrono::milliseconds(max_wait_ms));
    context.poll();
  } catch (...) {
  }
}

} // namespace http
