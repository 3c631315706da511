#include "http/logger.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <unistd.h>

namespace http {

std::string log_prefix(const std::tm &t) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                        t.tm_hour, t.tm_min, t.tm_sec);
  return std::string(buf, static_cast<std::size_t>(n));
}

void log_line(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = log_prefix(local);
  line.append(text);
  line.push_back('\n');

  static std::mutex lock;
  std::lock_guard guard(lock);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace http
