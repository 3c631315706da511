/*
 * Turns a count of seconds into a fixed-width date with integer arithmetic alone, using no locale
 * or time zone. The seconds are split into a day number and a time of day, and the day number
 * gives both the civil date and the weekday. No terminating NUL is written.
 */
#include "http/core/date.hpp"

namespace http {
namespace {

void two_digits(char *p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

} // namespace

void format_http_date(std::int64_t unix_seconds, char *out) {
  static constexpr char days[] = "ThuFriSatSunMonTueWed"; // 1970-01-01 was a Thursday
  static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Rounds down rather than towards zero, so secs stays in 0..86399 before 1970 too: -1 gives day
  // -1 and secs 86399.
  std::int64_t day = unix_seconds >= 0 ? unix_seconds / 86400 : (unix_seconds - 86399) / 86400;
  auto secs = static_cast<unsigned>(unix_seconds - day * 86400);

  // Civil date from a day count (H. Hinnant's days-to-civil algorithm).
  std::int64_t z = day + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Years are counted from March, so January and February belong to the next one: day 0 gives 369
  // + 4 * 400 + 1 = 1970.
  auto y = static_cast<unsigned>(yoe + era * 400 + (m <= 2));

  // The remainder of a negative day is negative, hence the second step: -1 becomes 6, "Wed".
  auto weekday = static_cast<std::size_t>(((day % 7) + 7) % 7);
  out[0] = days[weekday * 3];
  out[1] = days[weekday * 3 + 1];
  out[2] = days[weekday * 3 + 2];
  out[3] = ',';
  out[4] = ' ';
  two_digits(out + 5, d);
  out[7] = ' ';
  out[8] = months[(m - 1) * std::size_t{3}];
  out[9] = months[(m - 1) * std::size_t{3} + 1];
  out[10] = months[(m - 1) * std::size_t{3} + 2];
  out[11] = ' ';
  two_digits(out + 12, y / 100 % 100);
  two_digits(out + 14, y % 100);
  out[16] = ' ';
  two_digits(out + 17, secs / 3600);
  out[19] = ':';
  two_digits(out + 20, secs / 60 % 60);
  out[22] = ':';
  two_digits(out + 23, secs % 60);
  out[25] = ' ';
  out[26] = 'G';
  out[27] = 'M';
  out[28] = 'T';
}

} // namespace http
