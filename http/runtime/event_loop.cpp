// What a thread's loop does the same on every platform: which loop is the thread's, the
// deadlines (its sleepers' and its lingering closes', lingering.cpp), and a round's turns and
// longest wait (for a platform whose round is its own: Linux).
#include "http/runtime/event_loop.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace http {

constinit thread_local EventLoop *EventLoop::current_ = nullptr;

void EventLoop::become_current() noexcept {
  current_ = this;
  Task::List::current() = &tasks_;
}

void EventLoop::claim_thread() noexcept {
  if (!current_)
    become_current();
}

void EventLoop::release_thread() noexcept {
  current_ = nullptr;
  Task::List::current() = nullptr;
}

int EventLoop::begin_round(int max_wait_ms) noexcept {
  // The tasks deferred in earlier rounds take their turn in this one; those deferred during it
  // wait for the next. Normally the two lists just change places. When the lists must be joined
  // and memory is short, the tasks already in turn go first and the rest wait a round.
  if (turn_.empty()) {
    turn_.swap(deferred_);
  } else {
    try {
      turn_.insert(turn_.end(), deferred_.begin(), deferred_.end());
      deferred_.clear();
    } catch (...) {
    }
  }
  int timeout = -1;
  if (!turn_.empty()) {
    timeout = 0;
  } else if (auto next = next_deadline(); next != Clock::time_point::max()) {
    // Rounded up: waking a little late is harmless, waking early only costs another wait.
    auto now = Clock::now();
    auto ms = next <= now ? 0 : std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    timeout = static_cast<int>(std::min<long long>(ms, 60'000));
  }
  if (max_wait_ms >= 0 && (timeout < 0 || timeout > max_wait_ms))
    timeout = max_wait_ms;
  return timeout;
}

void EventLoop::take_turns() noexcept {
  // A task's failures end in the task (Task::promise_type::unhandled_exception): resuming one
  // never throws.
  for (auto h : turn_)
    h.resume();
  turn_.clear();
}

void EventLoop::end_round() noexcept {
  if (has_deadlines())
    expire(Clock::now());
}

void EventLoop::sleep_until(Clock::time_point at, std::coroutine_handle<> h) {
  sleepers_.push_back({at, h});
  deadline_changed();
}

EventLoop::Clock::time_point EventLoop::next_deadline() const noexcept {
  auto next = lingering_.next_deadline();
  for (const auto &s : sleepers_)
    next = std::min(next, s.at);
  return next;
}

// Resumes the sleepers whose time has come, and closes the lingering connections whose time is
// up.
void EventLoop::expire(Clock::time_point now) noexcept {
  // Those resumed may sleep again (at a later time): the list may grow as it is gone through.
  for (std::size_t i = 0; i < sleepers_.size();) {
    if (sleepers_[i].at > now) {
      ++i;
      continue;
    }
    auto task = sleepers_[i].task;
    sleepers_.erase(sleepers_.begin() + static_cast<std::ptrdiff_t>(i));
    task.resume();
  }
  lingering_.expire(now);
}

} // namespace http
