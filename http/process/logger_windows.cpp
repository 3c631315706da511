// The local time of a log line on Windows, converted by the C runtime's thread-safe localtime_s.
#include "http/process/logger.hpp"

namespace http {

std::tm local_time(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

} // namespace http
