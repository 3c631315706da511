// How many event loops serve, each on a thread of its own: one per CPU the process may use
// (http/process/cpus.hpp), as long as their own descriptors leave most of the descriptor limit
// (http/process/descriptors.hpp) to the connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace http {

// What a loop holds for itself before it serves anything: on Linux its epoll set and the eventfd
// that wakes it. (On Windows, no descriptor limit counts a loop's handles.)
inline constexpr std::uint64_t loop_descriptors = 2;

// The loops' own descriptors take at most an eighth of the limit: a loop for every 16
// descriptors, so that seven eighths are left for the connections, the listener and the standard
// streams. A loop with no room for connections only costs what it holds; a process whose limit
// is small for its CPUs runs fewer loops and serves, where a loop per CPU would have taken every
// descriptor before the first connection (32 on 15 CPUs: 2 loops, and 21 descriptors left for
// connections beside the loops' 4, the listener's 4 with Asio's, and the 3 standard streams).
inline constexpr std::uint64_t descriptors_per_loop = 8 * loop_descriptors;

// The loops for `cpus` usable CPUs and a descriptor limit (nullopt: none): one per CPU, fewer
// when the limit allows fewer (above); at least one, whatever the limit.
std::size_t event_loops(unsigned cpus, std::optional<std::uint64_t> descriptor_limit);

// The same for this process: usable_cpus() and descriptor_limit().
std::size_t event_loops();

} // namespace http
