// What a thread's loop does the same on every platform: which loop is the thread's, the
// lingering closes, the deadlines, and a round's turns and longest wait (for a platform whose
// round is its own: Linux).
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

// The lingering close of one connection: drops what the client sends, a turn's share at a time,
// until the client closes (or the connection fails), or until the loop closes the socket because
// its time is up. Once the time is up the task leaves its entry alone: the queue may have let go
// of it.
// The stream is moved into the task's frame once, before its first wait (a parameter taken by
// value would be moved twice, and each move of a watched stream costs a call on Linux).
Task drain_lingering(Stream &&from, EventLoop &loop) {
  Stream stream(std::move(from));
  stream.shut_send();
  EventLoop::Lingering *entry = nullptr;
  try {
    entry = &loop.lingering_.push(&stream);
  } catch (...) {
    co_return; // no room to linger: the client may lose the end of its reply
  }
  loop.deadline_changed();
  for (;;) {
    // Ready at once when input may be waiting.
    if (!co_await Ready{stream, readable} || !stream.is_open())
      break;
    auto dropped = drop_input([&](char *data, std::size_t size, std::error_code &ec) {
      return stream.read(data, size, ec);
    });
    if (dropped == Dropped::end)
      break;
    if (dropped == Dropped::share) {
      co_await NextTurn{};
      if (!stream.is_open())
        break;
    }
  }
  if (stream.is_open()) {
    entry->stream = nullptr;
    loop.lingering_.closed();
  }
}

void EventLoop::linger(Stream &&stream) noexcept {
  try {
    drain_lingering(std::move(stream), *this);
  } catch (...) {
    // No memory for the task: the stream is closed, and the client may lose the end of its
    // reply.
    stream.close();
  }
}

// Its time is up. What the client sent since its task last dropped input (bytes that came while
// this round ran: their event is only taken at the next wait) would make the close a reset, which
// throws away the end of the reply the client is still to read: a turn's share of it is dropped
// first. A client that sends more than that in the meantime loses its reply as before.
void EventLoop::close(Lingering &l) noexcept {
  auto *stream = std::exchange(l.stream, nullptr);
  lingering_.closed();
  // Input that came during the round which reached the deadline has not been read yet: closing
  // with it unread would make the kernel reset the connection, and the part of the reply still
  // on its way would be lost.
  drop_input([stream](char *data, std::size_t size, std::error_code &ec) {
    return stream->read(data, size, ec);
  });
  stream->close(); // its task ends: on Linux now, on Windows once the cancelled wait completes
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
  lingering_.expire(now, [this](Lingering &l) { close(l); });
}

} // namespace http
