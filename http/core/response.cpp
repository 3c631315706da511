#include "http/core/response.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "http/core/chars.hpp"
#include "http/core/chunked.hpp"

namespace http {

std::string_view sniff_content_type(std::string_view body) {
  if (body.empty())
    return {};
  // Below 0x20, every byte but HT, LF, FF, CR and ESC.
  constexpr std::uint32_t binary_bytes =
      ~((1U << 0x09) | (1U << 0x0a) | (1U << 0x0c) | (1U << 0x0d) | (1U << 0x1b));
  auto probe = body.substr(0, 512);
  for (auto i = first_control(probe); i != std::string_view::npos;
       i = first_control(probe, i + 1)) {
    auto c = static_cast<unsigned char>(probe[i]);
    if (c < 0x20 && ((binary_bytes >> c) & 1U) != 0)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

BodyFraming choose_framing(std::size_t body_size, bool head_request, Version v) {
  if (body_size <= max_buffered_body)
    return BodyFraming::length;
  if (head_request)
    return BodyFraming::none;
  // RFC 9112 7: chunked is an HTTP/1.1 coding; an HTTP/1.0 client reads to the close.
  return v.at_least_1_1() ? BodyFraming::chunked : BodyFraming::until_close;
}

namespace {

// Copies `piece` to `at`; returns where the next piece goes. With a literal, the size is known
// at compile time and the copy is a few moves. (An empty view may have no data to copy from.)
char *put(char *at, std::string_view piece) {
  if (!piece.empty())
    std::memcpy(at, piece.data(), piece.size());
  return at + piece.size();
}

constexpr std::string_view length_field = "Content-Length: ";
constexpr std::string_view type_field = "Content-Type: ";
constexpr std::string_view location_field = "Location: ";
constexpr std::string_view close_field = "Connection: close\r\n";
constexpr std::string_view keep_alive_field = "Connection: keep-alive\r\n";
constexpr std::string_view chunked_field = "Transfer-Encoding: chunked\r\n";
constexpr std::string_view crlf = "\r\n";

} // namespace

void append_response(std::string &out, const ResponseHead &h, std::string_view body,
                     BodyFraming framing, ConnectionField connection, std::string_view date) {
  // The response is sized first and written in place: one growth of the output, whatever its
  // parts, and a long body copied once, into room made for the whole response.
  constexpr std::string_view version_1_1 = "HTTP/1.1 ", version_1_0 = "HTTP/1.0 ";
  constexpr std::string_view date_field = "\r\nDate: ";
  char digits[20];
  std::size_t digits_size = 0;
  // A HEAD response says the length of the body a GET would get; with none, it says nothing.
  bool length = framing == BodyFraming::length && !(h.head_request && body.empty());
  if (length)
    digits_size = static_cast<std::size_t>(
        std::to_chars(digits, digits + sizeof digits, body.size()).ptr - digits);
  bool with_body = !h.head_request && framing != BodyFraming::none;
  std::string_view connection_field = connection == ConnectionField::close        ? close_field
                                      : connection == ConnectionField::keep_alive ? keep_alive_field
                                                                                  : "";

  std::size_t size = version_1_1.size() + 4 + h.reason.size() + date_field.size() + date.size() +
                     crlf.size() + connection_field.size() + crlf.size();
  if (length)
    size += length_field.size() + digits_size + crlf.size();
  if (!h.content_type.empty())
    size += type_field.size() + h.content_type.size() + crlf.size();
  if (!h.location.empty())
    size += location_field.size() + h.location.size() + crlf.size();
  if (framing == BodyFraming::chunked)
    size += chunked_field.size();
  if (with_body && framing != BodyFraming::chunked)
    size += body.size();
  if (with_body && framing == BodyFraming::chunked)
    out.reserve(out.size() + size + body.size() + 64); // and the chunk lines around it

  std::size_t from = out.size();
  out.resize(from + size);
  char *at = out.data() + from;
  at = put(at, h.version.at_least_1_1() ? version_1_1 : version_1_0);
  std::to_chars(at, at + 3, h.status);
  at[3] = ' ';
  at = put(at + 4, h.reason);
  at = put(at, date_field);
  at = put(at, date);
  at = put(at, crlf);
  if (length) {
    at = put(at, length_field);
    at = put(at, {digits, digits_size});
    at = put(at, crlf);
  }
  if (!h.content_type.empty()) {
    at = put(at, type_field);
    at = put(at, h.content_type);
    at = put(at, crlf);
  }
  if (!h.location.empty()) {
    at = put(at, location_field);
    at = put(at, h.location);
    at = put(at, crlf);
  }
  at = put(at, connection_field);
  if (framing == BodyFraming::chunked)
    at = put(at, chunked_field);
  at = put(at, crlf);
  if (!with_body)
    return;
  if (framing == BodyFraming::chunked)
    append_chunked(out, body);
  else
    put(at, body);
}

// Status line, the two fields and the body: every refusal's wire bytes in one table. None has
// a Content-Length: the connection is closed after it, and that ends the body.
#define HEAD_FIELDS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
#define REASONED(code, text, reason)                                                               \
  "HTTP/1.1 " code " " text ": " reason HEAD_FIELDS code " " text ": " reason

std::string_view error_response(RequestError e) {
  switch (e) {
  case RequestError::bad_request:
    return "HTTP/1.1 400 Bad Request" HEAD_FIELDS "400 Bad Request";
  case RequestError::header_too_large:
    return "HTTP/1.1 431 Request Header Fields Too Large" HEAD_FIELDS
           "431 Request Header Fields Too Large";
  case RequestError::missing_host:
    return REASONED("400", "Bad Request", "missing required Host header");
  case RequestError::malformed_host:
    return REASONED("400", "Bad Request", "malformed Host header");
  case RequestError::invalid_header_name:
    return REASONED("400", "Bad Request", "invalid header name");
  case RequestError::invalid_header_value:
    return REASONED("400", "Bad Request", "invalid header value");
  case RequestError::unsupported_version:
    return REASONED("505", "HTTP Version Not Supported", "unsupported protocol version");
  case RequestError::unsupported_transfer_encoding:
    return "HTTP/1.1 501 Not Implemented" HEAD_FIELDS "Unsupported transfer encoding";
  case RequestError::expectation_failed: // a 417 with a Date: the session writes it
  case RequestError::none:               // nothing was refused
    return {};
  }
  return {}; // not reached: every value has its case above
}

#undef REASONED
#undef HEAD_FIELDS

void append_refusal(std::string &out, const Request &req, RequestError e, std::string_view date) {
  if (e != RequestError::expectation_failed) {
    out.append(error_response(e));
    return;
  }
  // The refusal's own empty body, not the one a GET would get: its length is said even to HEAD.
  auto head = ResponseHead::for_request(req);
  head.head_request = false;
  head.status = 417;
  head.reason = "Expectation Failed";
  append_response(out, head, {}, BodyFraming::length, ConnectionField::close, date);
}

void append_redirect_body(std::string &out, std::string_view location) {
  constexpr std::string_view before = "<a href=\"", after = "\">Moved Permanently</a>.\n\n";
  std::size_t size = before.size() + location.size() + after.size();
  for (char c : location)
    size += c == '&' || c == '"' || c == '\'' ? 4 : c == '<' || c == '>' ? 3 : 0;
  out.reserve(out.size() + size);
  out.append(before);
  for (char c : location) {
    switch (c) {
    case '&':
      out.append("&amp;");
      break;
    case '<':
      out.append("&lt;");
      break;
    case '>':
      out.append("&gt;");
      break;
    case '"':
      out.append("&#34;");
      break;
    case '\'':
      out.append("&#39;");
      break;
    default:
      out.push_back(c);
    }
  }
  out.append(after);
}

} // namespace http
