// What a socket can do without blocking, as a task waits for it.
#pragma once

#include <cstdint>

namespace http {

enum Readiness : std::uint8_t { readable = 1, writable = 2 };

} // namespace http
