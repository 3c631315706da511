// The program's two texts for a request path: the reply it sends and the line it logs.
#pragma once

#include <string>
#include <string_view>

namespace support {

inline std::string reply(std::string_view path) {
  return "You requested the path: " + std::string(path) + "\n";
}

inline std::string log_line(std::string_view path) {
  return "Received request for path: " + std::string(path) + "\n";
}

} // namespace support
