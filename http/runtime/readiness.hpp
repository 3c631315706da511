// What a socket can do without blocking, as a task waits for it; and the limits every platform's
// runtime shares.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace http {

enum Readiness : std::uint8_t { readable = 1, writable = 2 };

// How much one connection may read in one turn before the thread's other ready connections get
// theirs: a client that sends as fast as it reads its replies (or, at a lingering close, as
// fast as its input is dropped) would otherwise keep the thread.
inline constexpr std::size_t turn_share = 256 * 1024;

// A lingering close: closing a socket with unread input makes the kernel send a reset, and a
// client that has not read the whole reply yet loses it. So a connection that must close with its
// reply at risk shuts its sending side and is handed to its thread's lingering queue, which drops
// what the client still sends until the client closes too, or for this long at most.
inline constexpr std::chrono::milliseconds linger_time{5000};

} // namespace http
