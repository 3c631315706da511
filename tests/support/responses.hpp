// Reading responses back off the wire, strictly: any departure from HTTP/1.x framing throws
// BadWire, which fails a test and crashes a fuzz run. Bytes that end before the response does
// throw CutShort, a BadWire too: a reader of a live connection reads more and tries again.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// The Date value the core is given wherever a test compares bytes.
inline constexpr std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";

struct BadWire : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The bytes end before the response does: more of them may complete it.
struct CutShort : BadWire {
  using BadWire::BadWire;
};

inline void expect(bool ok, const char *what) {
  if (!ok)
    throw BadWire(what);
}

inline void expect_more(bool ok, const char *what) {
  if (!ok)
    throw CutShort(what);
}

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
  bool has(std::string_view name) const {
    for (const auto &f : fields)
      if (f.first == name)
        return true;
    return false;
  }
  bool operator==(const WireResponse &) const = default;
};

inline std::string_view take_line(std::string_view &rest) {
  auto end = rest.find("\r\n");
  expect_more(end != std::string_view::npos, "a line without CRLF");
  auto line = rest.substr(0, end);
  rest.remove_prefix(end + 2);
  return line;
}

inline std::size_t parse_number(std::string_view digits, int base) {
  expect(!digits.empty() && digits.size() <= 15, "a number of 0 or more than 15 digits");
  std::size_t n = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    expect(d >= 0, "not a digit");
    n = n * static_cast<std::size_t>(base) + static_cast<std::size_t>(d);
  }
  return n;
}

// Which responses carry no body whatever their fields say: those to HEAD requests. When the
// reader cannot know the request, it takes a response whose body would begin with the next
// status line (or with nothing at all) to be one: no body this server writes begins so.
enum class Bodiless { no, yes, guess };

// Reads one response off the front of `rest`.
inline WireResponse read_response(std::string_view &rest, Bodiless bodiless) {
  WireResponse r;
  auto status_line = take_line(rest);
  expect(status_line.starts_with("HTTP/1.1 ") || status_line.starts_with("HTTP/1.0 "),
         "not a status line");
  r.http_1_1 = status_line[7] == '1';
  expect(status_line.size() > 13 && status_line[12] == ' ', "no reason phrase");
  r.status = static_cast<int>(parse_number(status_line.substr(9, 3), 10));
  expect(r.status >= 100 && r.status <= 599, "status out of range");
  for (auto line = take_line(rest); !line.empty(); line = take_line(rest)) {
    auto colon = line.find(": ");
    expect(colon != std::string_view::npos && colon > 0, "a field line without a name and \": \"");
    auto name = line.substr(0, colon), value = line.substr(colon + 2);
    expect(!r.has(name), "a field twice");
    for (char c : value)
      expect(c >= 0x20 && c < 0x7f, "a field value that is not printable ASCII");
    r.fields.emplace_back(name, value);
  }
  bool close = r.field("Connection") == "close";
  r.keeps_connection = r.http_1_1 ? !close : r.field("Connection") == "keep-alive";
  auto length = r.field("Content-Length");
  auto coding = r.field("Transfer-Encoding");
  expect(length.empty() || coding.empty(), "both Content-Length and Transfer-Encoding");
  if (bodiless == Bodiless::yes ||
      (bodiless == Bodiless::guess && (rest.empty() || rest.starts_with("HTTP/1."))))
    return r;
  if (!coding.empty()) {
    expect(coding == "chunked" && r.http_1_1, "a coding other than chunked, or chunked to 1.0");
    for (;;) {
      auto size = parse_number(take_line(rest), 16);
      expect_more(rest.size() >= size + 2, "a chunk cut short");
      expect(rest.substr(size, 2) == "\r\n", "a chunk not ended by CRLF");
      r.body.append(rest.substr(0, size));
      rest.remove_prefix(size + 2);
      if (size == 0)
        break;
    }
  } else if (!length.empty()) {
    auto size = parse_number(length, 10);
    expect_more(rest.size() >= size, "a body shorter than its Content-Length");
    r.body = rest.substr(0, size);
    rest.remove_prefix(size);
  } else if (close || !r.keeps_connection) {
    r.until_close = true;
    r.body = rest;
    rest = {};
  }
  return r;
}

} // namespace support
