// Responses carry the current time in their Date field; tests compare them with it masked.
#pragma once

#include <regex>
#include <string>
#include <string_view>

namespace http::test {

// Replaces every Date value in IMF-fixdate form with "<date>". A malformed one is left as it
// is, so that a comparison with the expected bytes shows it.
inline std::string mask_date(std::string_view wire) {
  static const std::regex date("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                               "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                               "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\r\n");
  return std::regex_replace(std::string(wire), date, "\r\nDate: <date>\r\n");
}

} // namespace http::test
