// What the accept loop needs to know about failures: which pass, and the back-off after them.
#pragma once

#include <chrono>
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

// The back-off of the accept loop: after a temporary failure, the failure is reported and
// accepting pauses (5 ms, doubled after each further failure in a row, 1 s at most); a connection
// accepted ends the series.
class AcceptPause {
public:
  using Clock = std::chrono::steady_clock;

  // Reports the failure; returns when to try again.
  Clock::time_point failed(const std::error_code &ec);
  void succeeded() { backoff_.after_success(); }

private:
  AcceptBackoff backoff_;
};

} // namespace http
