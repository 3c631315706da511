// The HTTP layer's own messages: lines on standard error, each prefixed with the local date and
// time ("2006/01/02 15:04:05 ") and written whole.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace http {

void log_line(std::string_view text);

// The prefix for a local time, "YYYY/MM/DD HH:MM:SS ".
std::string log_prefix(const std::tm &t);

// The local date and time at `t`, by the system's conversion that is safe to call from several
// threads at once (logger_linux.cpp, logger_windows.cpp).
std::tm local_time(std::time_t t);

} // namespace http
