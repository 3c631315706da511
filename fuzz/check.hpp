// What the fuzz drivers share: a check that holds in every build type, and a strict reader of
// the responses the HTTP layer writes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define FUZZ_CHECK(cond)                                                                           \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

namespace fuzz {

// A response as read back from the wire.
struct WireResponse {
  bool http_1_1 = false;
  int status = 0;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  std::string body;         // without its framing
  bool until_close = false; // the body ends with the connection
  bool keeps_connection = false;

  std::string_view field(std::string_view name) const {
    for (const auto &[n, v] : fields)
      if (n == name)
        return v;
    return {};
  }
  bool operator==(const WireResponse &) const = default;
  bool has(std::string_view name) const {
    for (const auto &f : fields)
      if (f.first == name)
        return true;
    return false;
  }
};

inline std::string_view take_line(std::string_view &rest) {
  auto end = rest.find("\r\n");
  FUZZ_CHECK(end != std::string_view::npos);
  auto line = rest.substr(0, end);
  rest.remove_prefix(end + 2);
  return line;
}

inline std::size_t parse_number(std::string_view digits, int base) {
  FUZZ_CHECK(!digits.empty() && digits.size() <= 15);
  std::size_t n = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    FUZZ_CHECK(d >= 0);
    n = n * base + static_cast<std::size_t>(d);
  }
  return n;
}

// Which responses carry no body whatever their fields say: those to HEAD requests. When the
// reader cannot know the request, it takes a response whose body would begin with the next
// status line (or with nothing at all) to be one: no body this server writes begins so.
enum class Bodiless { no, yes, guess };

// Reads one response off the front of `rest`; any departure from HTTP/1.1 framing fails.
inline WireResponse read_response(std::string_view &rest, Bodiless bodiless) {
  WireResponse r;
  auto status_line = take_line(rest);
  FUZZ_CHECK(status_line.starts_with("HTTP/1.1 ") || status_line.starts_with("HTTP/1.0 "));
  r.http_1_1 = status_line[7] == '1';
  FUZZ_CHECK(status_line.size() > 13 && status_line[12] == ' ');
  r.status = static_cast<int>(parse_number(status_line.substr(9, 3), 10));
  FUZZ_CHECK(r.status >= 100 && r.status <= 599);
  for (auto line = take_line(rest); !line.empty(); line = take_line(rest)) {
    auto colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
    auto name = line.substr(0, colon), value = line.substr(colon + 2);
    FUZZ_CHECK(!r.has(name)); // every field at most once
    for (char c : value)
      FUZZ_CHECK(c >= 0x20 && c < 0x7f); // a value is printable ASCII
    // The date changes from run to run: its form is checked, its value dropped.
    if (name == "Date") {
      FUZZ_CHECK(value.size() == 29 && value[3] == ',' && value.ends_with(" GMT"));
      value = "(date)";
    }
    r.fields.emplace_back(name, value);
  }
  bool close = r.field("Connection") == "close";
  r.keeps_connection = r.http_1_1 ? !close : r.field("Connection") == "keep-alive";
  auto length = r.field("Content-Length");
  auto coding = r.field("Transfer-Encoding");
  FUZZ_CHECK(length.empty() || coding.empty());
  if (bodiless == Bodiless::yes ||
      (bodiless == Bodiless::guess && (rest.empty() || rest.starts_with("HTTP/1."))))
    return r;
  if (!coding.empty()) {
    FUZZ_CHECK(coding == "chunked" && r.http_1_1);
    for (;;) {
      auto size = parse_number(take_line(rest), 16);
      FUZZ_CHECK(rest.size() >= size + 2 && rest.substr(size, 2) == "\r\n");
      r.body.append(rest.substr(0, size));
      rest.remove_prefix(size + 2);
      if (size == 0)
        break;
    }
  } else if (!length.empty()) {
    auto size = parse_number(length, 10);
    FUZZ_CHECK(rest.size() >= size);
    r.body = rest.substr(0, size);
    rest.remove_prefix(size);
  } else if (close || !r.keeps_connection) {
    r.until_close = true;
    r.body = rest;
    rest = {};
  }
  return r;
}

} // namespace fuzz
