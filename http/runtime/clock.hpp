// The wall clock, as responses need it: the Date value of the current second.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/core/date.hpp"

namespace http {

// The current time as a Date value (IMF-fixdate), formatted at most once a second. Each thread's
// loop has one (EventLoop::scratch()), which its connections share.
class DateClock {
public:
  // The view stays valid until the next call.
  std::string_view now();

private:
  std::int64_t second_ = -1;
  char text_[http_date_size]{};
};

} // namespace http
