#include "http/runtime/loops.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

// One loop per usable CPU while the loops' own descriptors (two each) stay within an eighth of
// the descriptor limit; fewer below that, and one at least.
TEST(EventLoops, OnePerCpuUnlessTheDescriptorLimitIsSmall) {
  struct Case {
    unsigned cpus;
    std::optional<std::uint64_t> limit;
    std::size_t loops;
  };
  const Case cases[] = {
      {15, std::nullopt, 15},         // no limit (Windows)
      {15, 1 << 20, 15},              // as take_over_process raises it
      {15, 1024, 15},                 // a shell's soft limit
      {15, 240, 15},                  // 30 of 240 descriptors: an eighth
      {15, 239, 14},                  // one short of that: a loop fewer
      {15, 32, 2},                    // 4 of 32
      {64, 1024, 64},                 // 128 of 1,024
      {200, 1024, 64},                // the limit, not the CPUs
      {15, 16, 1},                    // room for one loop's share exactly
      {15, 15, 1},                    // none: still one
      {15, 0, 1},                     // nothing at all: still one
      {1, 32, 1},                     // one CPU
      {0, std::nullopt, 1},           // a count of none is still one
      {4, std::uint64_t{1} << 62, 4}, // no overflow
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, limit " +
                 (c.limit ? std::to_string(*c.limit) : "none"));
    EXPECT_EQ(event_loops(c.cpus, c.limit), c.loops);
  }
}

} // namespace
} // namespace http
