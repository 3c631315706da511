// The descriptors a Linux process may hold: its soft RLIMIT_NOFILE.
#include "http/process/descriptors.hpp"

#include <sys/resource.h>

namespace http {

std::optional<std::uint64_t> descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  return limit.rlim_cur;
}

} // namespace http
