#include "http/core/response.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "http/core/chunked.hpp"

namespace http {

std::string_view sniff_content_type(std::string_view body) {
  if (body.empty())
    return {};
  auto probe = body.substr(0, 512);
  bool binary = std::any_of(probe.begin(), probe.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

BodyFraming choose_framing(std::size_t body_size, bool head_request, Version v) {
  if (body_size <= max_buffered_body)
    return BodyFraming::length;
  if (head_request)
    return BodyFraming::none;
  // RFC 9112 7: chunked is an HTTP/1.1 coding; an HTTP/1.0 client reads to the close.
  return v.at_least_1_1() ? BodyFraming::chunked : BodyFraming::until_close;
}

void append_response(std::string &out, const ResponseHead &h, std::string_view body,
                     BodyFraming framing, ConnectionField connection, std::string_view date) {
  // A long body is copied in once, into room made for the whole response: growing the output
  // step by step would copy it again, into memory touched for the first time.
  if (body.size() > max_buffered_body)
    out.reserve(out.size() + 256 + h.content_type.size() + h.location.size() + body.size());
  char status[4];
  std::to_chars(status, status + 3, h.status);
  out.append(h.version.at_least_1_1() ? "HTTP/1.1 " : "HTTP/1.0 ");
  out.append(status, 3);
  out.push_back(' ');
  out.append(h.reason);
  out.append("\r\nDate: ");
  out.append(date);
  out.append("\r\n");
  // A HEAD response says the length of the body a GET would get; with none, it says nothing.
  if (framing == BodyFraming::length && !(h.head_request && body.empty())) {
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, body.size()).ptr;
    out.append("Content-Length: ");
    out.append(digits, end);
    out.append("\r\n");
  }
  if (!h.content_type.empty()) {
    out.append("Content-Type: ");
    out.append(h.content_type);
    out.append("\r\n");
  }
  if (!h.location.empty()) {
    out.append("Location: ");
    out.append(h.location);
    out.append("\r\n");
  }
  if (connection == ConnectionField::close)
    out.append("Connection: close\r\n");
  else if (connection == ConnectionField::keep_alive)
    out.append("Connection: keep-alive\r\n");
  if (framing == BodyFraming::chunked)
    out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
  if (h.head_request || framing == BodyFraming::none)
    return;
  if (framing == BodyFraming::chunked)
    append_chunked(out, body);
  else
    out.append(body);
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
