// How many descriptors the process may hold: with the CPUs, what sizes the event loops
// (http/runtime/loops.hpp), each of which holds some of its own before it serves a connection.
#pragma once

#include <cstdint>
#include <optional>

namespace http {

// The process's limit on open descriptors: on Linux its soft RLIMIT_NOFILE, as
// take_over_process() left it; nullopt when nothing limits them (an unlimited RLIMIT_NOFILE, or
// Windows, whose sockets and handles no such limit counts).
std::optional<std::uint64_t> descriptor_limit();

} // namespace http
