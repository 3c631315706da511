#include "http/process/logger.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

// The prefix of a line on standard error: the local date and time as the fields of a std::tm
// hold them (months from 0, years from 1900), written as people read them.
std::tm fields(int year, int mon, int mday, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

TEST(LogPrefix, WritesTheDateAndTimeOfTheFields) {
  EXPECT_EQ(log_prefix(fields(106, 0, 2, 15, 4, 5)), "2006/01/02 15:04:05 ");
  EXPECT_EQ(log_prefix(fields(126, 11, 31, 23, 59, 59)), "2026/12/31 23:59:59 ");
  EXPECT_EQ(log_prefix(fields(99, 8, 1, 0, 0, 0)), "1999/09/01 00:00:00 ");
}

} // namespace
} // namespace http
