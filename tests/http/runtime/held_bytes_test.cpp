#include "http/runtime/held_bytes.hpp"

#include <string>

#include <gtest/gtest.h>

namespace http {
namespace {

// A buffer that has held a lot keeps no more memory than max_kept_capacity, or four times the
// bytes it still holds, and those bytes are the right ones: a long head followed by the start of
// the next request, output a slow client takes a little at a time, in pieces of every size.
TEST(HeldBytes, CapacityFollowsWhatItStillHolds) {
  struct Case {
    const char *name;
    std::size_t total; // appended in 64 KiB pieces
    std::size_t step;  // then consumed this much at a time
  };
  for (auto c : {Case{"1 MB head, a 10-byte rest", 1'000'010, 1'000'000},
                 Case{"6 MB output taken 100 KB at a time", 6'000'000, 100'000},
                 Case{"6 MB output taken 1 MB at a time", 6'000'000, 1'000'000},
                 Case{"200 KB output taken 1 byte short of all", 200'000, 199'999}}) {
    SCOPED_TRACE(c.name);
    std::string model;
    for (std::size_t i = 0; model.size() < c.total; ++i)
      model.append(std::min<std::size_t>(65'536, c.total - model.size()),
                   static_cast<char>('a' + i % 26));
    HeldBytes held;
    for (std::size_t at = 0; at < model.size(); at += 65'536)
      held.append(std::string_view(model).substr(at, 65'536));
    ASSERT_EQ(held.view(), model);

    while (!model.empty()) {
      auto n = std::min(c.step, model.size());
      held.consume(n);
      model.erase(0, n);
      ASSERT_EQ(held.view(), model);
      ASSERT_LE(held.capacity(), std::max(max_kept_capacity, 4 * model.size()))
          << model.size() << " bytes left";
    }
    EXPECT_EQ(held.capacity(), 0u);
  }
}

} // namespace
} // namespace http
