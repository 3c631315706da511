/*
 * Caps the CPU count by what the descriptor limit allows, in 64 bits so that a large limit is not
 * cut short.
 */
#include "http/runtime/loops.hpp"

#include <algorithm>

#include "http/process/cpus.hpp"
#include "http/process/descriptors.hpp"

namespace http {

std::size_t event_loops(unsigned cpus, std::optional<std::uint64_t> descriptor_limit) {
  std::uint64_t loops = std::max(cpus, 1u);
  if (descriptor_limit)
    loops = std::min(loops, *descriptor_limit / descriptors_per_loop);
  // Applied last, since a limit under 16 divides to 0.
  return static_cast<std::size_t>(std::max<std::uint64_t>(loops, 1));
}

std::size_t event_loops() {
  return event_loops(usable_cpus(), descriptor_limit());
}

} // namespace http
