/*
 * Reads the system clock on each call, but rewrites the calling thread's text only when the second
 * has changed.
 */
#include "http/runtime/clock.hpp"

#include <chrono>
#include <cstdint>

#include "http/core/date.hpp"

namespace http {

std::string_view http_date_now() {
  // Matches no present-day time, so a thread's first call fills the buffer.
  thread_local std::int64_t cached_second = -1;
  thread_local char cached[http_date_size];
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Unequal rather than later: a clock set back also reformats.
  if (now != cached_second) {
    format_http_date(now, cached);
    cached_second = now;
  }
  return {cached, http_date_size};
}

} // namespace http
