// Accepting connections, as both platforms' accept loops do it: how many in one go, which
// failures pass, the back-off after them, and what is reported. The error tables are the
// platform's (accept_posix.cpp, accept_windows.cpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

namespace http {

// How many connections are accepted in one go before the accepting thread's other work runs.
inline constexpr int accept_batch = 64;

// The step named when accepting fails for good: "accept tcp: <why>".
inline constexpr std::string_view accept_step = "accept tcp";

// Accept failures that say nothing about the listener: the client gave up before it was
// accepted, or a signal interrupted the call. Retried at once.
bool client_gone(const std::error_code &ec);

// Accept failures that pass: out of descriptors or memory, for the process or the system.
// Retried after a pause.
bool temporary(const std::error_code &ec);

// Reports a connection that could not be started on its own thread and has been closed.
void log_start_failure() noexcept;

// The pause before accepting again after a temporary failure (out of file descriptors or
// memory): 5 ms after the first failure, doubled after each further one in a row, 1 s at most.
class AcceptBackoff {
public:
  using Clock = std::chrono::steady_clock;

  std::chrono::milliseconds after_failure() {
    delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay_ * 2, max_delay);
    return delay_;
  }
  // A connection accepted ends the series.
  void after_success() { delay_ = {}; }

  // Reports the failure ("http: Accept error: <why>; retrying in 5ms"); returns when to try
  // again.
  Clock::time_point failed(const std::error_code &ec);

  static constexpr std::chrono::milliseconds max_delay{1000};

private:
  std::chrono::milliseconds delay_{0};
};

// A delay in short form: "5ms", "640ms", "1s", "1.5s".
std::string short_duration(std::chrono::milliseconds d);

} // namespace http
