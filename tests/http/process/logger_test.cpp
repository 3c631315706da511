#include "http/process/logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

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

// Sets TZ (and has the C library read it) while it exists; then puts it back as it was.
class ZoneSet {
public:
  explicit ZoneSet(const char *tz) {
    if (const char *was = std::getenv("TZ"))
      was_ = was;
    set(tz);
  }
  ~ZoneSet() { set(was_ ? was_->c_str() : nullptr); }

private:
  static void set(const char *tz) {
#ifdef _WIN32
    ::_putenv_s("TZ", tz ? tz : "");
    ::_tzset();
#else
    if (tz)
      ::setenv("TZ", tz, 1);
    else
      ::unsetenv("TZ");
    ::tzset();
#endif
  }
  std::optional<std::string> was_;
};

// Standard error, while it exists, goes to a file the test reads back.
class CapturedStderr {
public:
  CapturedStderr() : file_(std::tmpfile()), saved_(::dup(2)) { ::dup2(::fileno(file_), 2); }
  ~CapturedStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() const {
    std::string s(4096, '\0');
    std::rewind(file_);
    s.resize(std::fread(s.data(), 1, s.size(), file_));
    return s;
  }

private:
  std::FILE *file_;
  int saved_;
};

// The fields of UTC time `t`.
std::tm utc(std::time_t t) {
  std::tm fields{};
#ifdef _WIN32
  ::gmtime_s(&fields, &t);
#else
  ::gmtime_r(&t, &fields);
#endif
  return fields;
}

// In a zone 5 h 30 min east of UTC (in the form POSIX and Windows alike read from TZ), a line is
// stamped with that zone's time, not UTC's: the tests otherwise run in UTC, where either reads
// the same.
TEST(LogLine, StampsTheLocalTimeOfTheZone) {
  ZoneSet zone("XYZ-5:30");
  constexpr std::time_t east = std::time_t{5 * 60 + 30} * 60;
  std::string line;
  auto before = std::time(nullptr);
  {
    CapturedStderr err;
    log_line("a message");
    line = err.text();
  }
  auto after = std::time(nullptr);
  bool matched = false;
  for (auto t = before; t <= after; ++t)
    matched = matched || line == log_prefix(utc(t + east)) + "a message\n";
  EXPECT_TRUE(matched) << line << "is not stamped " << log_prefix(utc(before + east))
                       << "(UTC: " << log_prefix(utc(before)) << ")";
}

} // namespace
} // namespace http
