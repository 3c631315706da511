#include "http/core/response.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "http/core/chunked.hpp"

namespace http {

std::string_view sniff_content_type(std::string_view body) {
  if (body.empty())
    return {};
  // The control bytes that make a body binary: all below 0x20 but TAB, LF, FF, CR and ESC.
  constexpr std::uint32_t binary_controls = ~((1u << 0x09) | (1u << 0x0a) | (1u << 0x0c) |
                                              (1u << 0x0d) | (1u << 0x1b));
  auto probe = body.substr(0, 512);
  bool binary = std::any_of(probe.begin(), probe.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 && (binary_controls >> c & 1u);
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

Persistence decide_persistence(const ResponseHead &h, BodyFraming framing, bool must_close) {
  if (h.version.at_least_1_1()) {
    bool close = must_close || h.close_requested || framing == BodyFraming::until_close;
    return close ? Persistence{ConnectionField::close, false} : Persistence{};
  }
  if (must_close)
    return {ConnectionField::close, false};
  // HTTP/1.0 keeps a connection only when asked to and when the client can tell where the body
  // ends without the close.
  bool delimited = framing == BodyFraming::length || h.head_request;
  if (h.keep_alive_requested && !h.close_requested && delimited)
    return {ConnectionField::keep_alive, true};
  return {ConnectionField::none, false};
}

namespace {

// The pieces of one response, copied into the output at once: appended one by one, each would
// check the string's room (and might grow it) on its own.
class Pieces {
public:
  void add(std::string_view piece) {
    pieces_[count_++] = piece;
    size_ += piece.size();
  }
  void append_to(std::string &out) const {
    auto at = out.size();
    out.resize(at + size_); // grows geometrically, as append does
    char *to = out.data() + at;
    for (std::size_t i = 0; i < count_; ++i) {
      std::memcpy(to, pieces_[i].data(), pieces_[i].size());
      to += pieces_[i].size();
    }
  }

private:
  std::array<std::string_view, 24> pieces_; // the most that append_response adds
  std::size_t count_ = 0;
  std::size_t size_ = 0;
};

} // namespace

void append_response(std::string &out, const ResponseHead &h, std::string_view body,
                     BodyFraming framing, ConnectionField connection, std::string_view date) {
  // A long body is copied in once, into room made for the whole response: growing the output
  // step by step would copy it again, into memory touched for the first time.
  if (body.size() > max_buffered_body)
    out.reserve(out.size() + 256 + h.content_type.size() + h.location.size() + body.size());
  char status[4];
  std::to_chars(status, status + 3, h.status);
  Pieces p;
  p.add(h.version.at_least_1_1() ? "HTTP/1.1 " : "HTTP/1.0 ");
  p.add({status, 3});
  p.add(" ");
  p.add(h.reason);
  p.add("\r\nDate: ");
  p.add(date);
  p.add("\r\n");
  // A HEAD response says the length of the body a GET would get; with none, it says nothing.
  char digits[20];
  if (framing == BodyFraming::length && !(h.head_request && body.empty())) {
    auto end = std::to_chars(digits, digits + sizeof digits, body.size()).ptr;
    p.add("Content-Length: ");
    p.add({digits, static_cast<std::size_t>(end - digits)});
    p.add("\r\n");
  }
  if (!h.content_type.empty()) {
    p.add("Content-Type: ");
    p.add(h.content_type);
    p.add("\r\n");
  }
  if (!h.location.empty()) {
    p.add("Location: ");
    p.add(h.location);
    p.add("\r\n");
  }
  if (connection == ConnectionField::close)
    p.add("Connection: close\r\n");
  else if (connection == ConnectionField::keep_alive)
    p.add("Connection: keep-alive\r\n");
  if (framing == BodyFraming::chunked)
    p.add("Transfer-Encoding: chunked\r\n");
  p.add("\r\n");
  bool with_body = !h.head_request && framing != BodyFraming::none;
  if (with_body && framing != BodyFraming::chunked)
    p.add(body);
  p.append_to(out);
  if (with_body && framing == BodyFraming::chunked)
    append_chunked(out, body);
}

// Status line, the two fields and the body: every refusal's wire bytes in one table. None has
// a Content-Length: the connection is closed after it, and that ends the body.
#define HEAD_FIELDS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
#define REASONED(code, text, reason) "HTTP/1.1 " code " " text ": " reason HEAD_FIELDS code " " text ": " reason

std::string_view error_response(RequestError e) {
  switch (e) {
  case RequestError::bad_request:
    return "HTTP/1.1 400 Bad Request" HEAD_FIELDS "400 Bad Request";
  case RequestError::header_too_large:
    return "HTTP/1.1 431 Request Header Fields Too Large" HEAD_FIELDS "431 Request Header Fields Too Large";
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
  auto head = ResponseHead::for_request(req);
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
    case '&': out.append("&amp;"); break;
    case '<': out.append("&lt;"); break;
    case '>': out.append("&gt;"); break;
    case '"': out.append("&#34;"); break;
    case '\'': out.append("&#39;"); break;
    default: out.push_back(c);
    }
  }
  out.append(after);
}

} // namespace http
