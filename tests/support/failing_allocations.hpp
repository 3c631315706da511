// Allocations that fail on demand, for tests that show what a failure costs. The test binary
// that links failing_allocations.cpp has its operator new replaced: it allocates with malloc
// as usual, unless failures have been asked for on the calling thread.
#pragma once

#include <cstddef>

namespace support {

// The next `count` allocations through operator new on this thread throw std::bad_alloc.
void fail_allocations(std::size_t count);
// How many of those have not happened yet.
std::size_t allocations_to_fail();

// How many allocations of 256 KiB or more the process has made through operator new, on any
// thread.
std::size_t large_allocations();

} // namespace support
