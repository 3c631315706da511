// The descriptors a Windows process may hold: no limit that its sockets count against.
#include "http/process/descriptors.hpp"

namespace http {

std::optional<std::uint64_t> descriptor_limit() {
  return std::nullopt;
}

} // namespace http
