/*
 * Checks format_http_date against a table of second counts, some before and some after the epoch,
 * including a leap day and a year's last second.
 */
#include "http/core/date.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
  struct Case {
    std::int64_t t;
    const char *text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"}, // RFC 9110's example
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}, // leap day of a century leap year
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"}, {1797206400, "Mon, 14 Dec 2026 00:00:00 GMT"},
  };
  for (const auto &c : cases) {
    char out[http_date_size];
    format_http_date(c.t, out);
    // The explicit length means out needs no terminating null.
    EXPECT_EQ(std::string_view(out, http_date_size), c.text) << c.t;
  }
}

} // namespace
} // namespace http
