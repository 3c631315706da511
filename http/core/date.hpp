// The Date field value: IMF-fixdate (RFC 9110 5.6.7), e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <cstddef>
#include <cstdint>

namespace http {

inline constexpr std::size_t http_date_size = 29;

// Formats seconds since the Unix epoch, in UTC, into out[0..29).
void format_http_date(std::int64_t unix_seconds, char *out);

} // namespace http
