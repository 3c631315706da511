// Responses: the writer a handler fills, the framing decision, the wire form, and the complete
// responses for requests refused before any handler runs. Whether the connection is kept is
// decided in ending.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/core/request.hpp"
#include "http/core/request_parser.hpp"

namespace http {

// Bodies up to this size are sent with Content-Length; longer ones are chunked (HTTP/1.1) or
// delimited by closing the connection (HTTP/1.0).
inline constexpr std::size_t max_buffered_body = 2048;

// What a handler writes the response body through. The body is collected whole and framed once
// the handler returns; on the wire this is the same as sending the head when the first 2048
// bytes overflow, since nothing here can block.
class ResponseWriter {
public:
  explicit ResponseWriter(std::string &body) : body_(body) {}
  void write(std::string_view data) { body_.append(data); }

private:
  std::string &body_;
};

// "text/plain; charset=utf-8", or "application/octet-stream" when the first 512 bytes hold a
// byte that never occurs in text (0x00-0x08, 0x0B, 0x0E-0x1A, 0x1C-0x1F). Empty for no body.
std::string_view sniff_content_type(std::string_view body);

enum class BodyFraming : std::uint8_t { length, chunked, until_close, none };

// How a body of this size is delimited for this request.
BodyFraming choose_framing(std::size_t body_size, bool head_request, Version v);

enum class ConnectionField : std::uint8_t { none, close, keep_alive };

// A response to put on the wire.
struct ResponseHead {
  Version version; // of the request: the status line says HTTP/1.0 only to HTTP/1.0
  int status = 200;
  std::string_view reason = "OK";
  std::string_view content_type{}; // none when empty
  std::string_view location{};     // none when empty
  bool head_request = false;       // the body is counted and sniffed, never sent

  static ResponseHead for_request(const Request &req) {
    return {req.version, 200, "OK", {}, {}, req.method == "HEAD"};
  }
};

// Appends status line, fields in the order Date, Content-Length, Content-Type, Location,
// Connection, Transfer-Encoding, the empty line and the framed body. `date` is the Date value
// (IMF-fixdate, see date.hpp): the caller reads the clock.
void append_response(std::string &out, const ResponseHead &head, std::string_view body,
                     BodyFraming framing, ConnectionField connection, std::string_view date);

// The complete response to a request refused with `e`; the connection is closed after it. Empty
// for none, and for expectation_failed, whose 417 carries a Date and is written as an ordinary
// response.
std::string_view error_response(RequestError e);

// Appends the response to `req`, refused with `e` (not none): the fixed bytes above, or for
// expectation_failed a 417 with Date, "Content-Length: 0" (to a HEAD request too) and
// "Connection: close".
void append_refusal(std::string &out, const Request &req, RequestError e, std::string_view date);

// The HTML body of a redirect to `location`.
void append_redirect_body(std::string &out, std::string_view location);

// The most bytes a response holds per byte of its request's target: the redirect's, whose
// Location escapes a byte outside ASCII into three (router.cpp, append_location) and whose body
// repeats the Location with `&` and quotes escaped into five (append_redirect_body), so that each
// byte of the target costs at most six; every other response costs less. Beside them, at most
// reply_fixed_bytes for the status line, the fields and the framing.
inline constexpr std::size_t reply_bytes_per_target_byte = 6;
inline constexpr std::size_t reply_fixed_bytes = 4096;
// While it is built, a response is also in the route's scratch strings (the cleaned path, the
// Location and the body, each reserved at its exact size) before it is copied into the output.
inline constexpr std::size_t build_bytes_per_target_byte = 2 * reply_bytes_per_target_byte + 1;

} // namespace http
