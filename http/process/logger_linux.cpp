// The local time of a log line on Linux, converted by the C library's thread-safe localtime_r.
#include "http/process/logger.hpp"

namespace http {

std::tm local_time(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

} // namespace http
