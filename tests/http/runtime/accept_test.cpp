/*
 * Checks the growing delay after failed accepts, and the short text form of a duration, through
 * which the delays are compared.
 */
#include "http/runtime/accept.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(AcceptBackoff, DoublesFrom5msUpTo1sAndResets) {
  AcceptBackoff backoff;
  std::vector<std::string> seen;
  for (int i = 0; i < 11; ++i)
    seen.push_back(short_duration(backoff.after_failure()));
  // Eight delays double from 5ms to 640ms; the ninth would be 1280ms and is held at 1s.
  EXPECT_EQ(seen, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms",
                                            "640ms", "1s", "1s", "1s"}));
  backoff.after_success();
  EXPECT_EQ(short_duration(backoff.after_failure()), "5ms");
}

TEST(ShortDuration, WritesTheShortestForm) {
  EXPECT_EQ(short_duration(std::chrono::milliseconds(0)), "0ms");
  EXPECT_EQ(short_duration(std::chrono::milliseconds(999)), "999ms");
  EXPECT_EQ(short_duration(std::chrono::milliseconds(1500)), "1.5s");
  // Zeros inside the fraction stay.
  EXPECT_EQ(short_duration(std::chrono::milliseconds(2005)), "2.005s");
}

} // namespace
} // namespace http
