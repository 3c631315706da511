// How much memory a buffer that is kept for reuse (per thread, or per connection) may go on
// holding once the request that filled it is done with it. An ordinary request needs a few
// hundred bytes; a large one (a 1 MB path, a 6 MB redirect) may need megabytes for a moment, and
// must not leave them taken for good: nothing it made large stays large.
#pragma once

#include <cstddef>
#include <string>

namespace http {

inline constexpr std::size_t max_kept_capacity = std::size_t{64} * 1024;

// Hands the memory of `s` back once it has grown beyond max_kept_capacity; its contents are
// no longer needed. Smaller buffers keep theirs, so that the next request allocates nothing.
inline void release_if_large(std::string &s) {
  if (s.capacity() > max_kept_capacity)
    std::string().swap(s);
}

} // namespace http
