// Request bytes as a client sends them, for the tables of tests and benchmarks.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace support {

// "GET <target> HTTP/1.1" with Host, then `fields` (each ending in CRLF) and the empty line.
inline std::string get(std::string_view target, std::string_view fields = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n" + std::string(fields) + "\r\n";
}

// The same in HTTP/1.0, which needs no Host.
inline std::string get10(std::string_view target, std::string_view fields = "") {
  return "GET " + std::string(target) + " HTTP/1.0\r\n" + std::string(fields) + "\r\n";
}

// A POST head; its framing fields are up to the caller, and so is the body after it.
inline std::string post(std::string_view target, std::string_view fields) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n" + std::string(fields) + "\r\n";
}

// A chunked body of `size` bytes of data, in chunks of 4 KiB, and its last chunk.
inline std::string chunked_body(std::size_t size) {
  std::string body;
  for (; size >= 4096; size -= 4096)
    body += "1000\r\n" + std::string(4096, 'c') + "\r\n";
  if (size > 0) {
    char hex[20];
    std::snprintf(hex, sizeof hex, "%zx", size);
    body += std::string(hex) + "\r\n" + std::string(size, 'c') + "\r\n";
  }
  return body + "0\r\n\r\n";
}

} // namespace support
