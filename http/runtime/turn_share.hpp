// The share of a turn every platform's runtime gives one connection.
#pragma once

#include <cstddef>

namespace http {

// How much one connection may read in one turn before the thread's other ready connections get
// theirs: a client that sends as fast as it reads its replies (or, at a lingering close, as
// fast as its input is dropped) would otherwise keep the thread.
inline constexpr std::size_t turn_share = std::size_t{256} * 1024;

} // namespace http
