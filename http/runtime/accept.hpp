// What the accept loops share: which accept failures pass, and the back-off after them, one for
// the whole process however many threads accept.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>

#include "http/runtime/server.hpp"

namespace http {

// Accept failures that say nothing about the listener: the client gave up before it was
// accepted, or a signal interrupted the call. Retried at once.
bool client_gone(const std::error_code &ec);

// Accept failures that pass: out of descriptors or memory, for the process or the system.
// Retried after a pause.
bool temporary(const std::error_code &ec);

// Reports a connection that could not be started on its own thread and has been closed.
void log_start_failure() noexcept;

class AcceptPause {
public:
  using Clock = std::chrono::steady_clock;

  // After a temporary failure: when to try again. A failure once the last pause has run out is
  // reported and starts a longer pause; failures during a pause (on other threads) are not.
  Clock::time_point failed(const std::error_code &ec);
  void succeeded() {
    if (failing_.load(std::memory_order_relaxed))
      reset();
  }

private:
  void reset();

  std::mutex mutex_;
  AcceptBackoff backoff_;
  Clock::time_point until_{};
  std::atomic<bool> failing_{false};
};

} // namespace http
