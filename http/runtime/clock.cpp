/*
 * Keeps the formatted date and rewrites it only when the system clock's whole second differs.
 */
#include "http/runtime/clock.hpp"

#include <chrono>

namespace http {

std::string_view DateClock::now() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Tests for any difference, so a clock set back also reformats.
  if (now != second_) {
    format_http_date(now, text_);
    second_ = now;
  }
  return {text_, http_date_size};
}

} // namespace http
