// The Date field value: IMF-fixdate (RFC 9110 5.6.7), e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

inline constexpr std::size_t http_date_size = 29;

// Formats seconds since the Unix epoch, in UTC, into out[0..29).
void format_http_date(std::int64_t unix_seconds, char *out);

// The current time, formatted at most once a second on each thread.
std::string_view http_date_now();

} // namespace http
