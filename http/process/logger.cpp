/*
 * Builds a whole message in memory, prefix, text and line feed, before one write_stderr call.
 */
#include "http/process/logger.hpp"

#include <cstdio>

#include "http/process/console.hpp"

namespace http {

std::string log_prefix(const std::tm &t) {
  // The prefix takes 20 characters with a four-digit year, so 32 bytes leave room.
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return {buf, static_cast<std::size_t>(n)};
}

void log_line(std::string_view text) {
  std::string line = log_prefix(local_time(std::time(nullptr)));
  line.append(text);
  line.push_back('\n');
  write_stderr(line); // whole, in one write
}

} // namespace http
