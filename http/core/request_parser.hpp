// Reading a request head: finding where it ends, then parsing and checking it in one pass.
// Pure functions over the received bytes; names and values are views into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/core/request.hpp"

namespace http {

// A request line and header fields may take 1 MiB; reading stops 4 KiB after that.
inline constexpr std::size_t max_head_bytes = 1'048'576 + 4'096;

// Why a request was not accepted, as far as the client is told: each value has one complete
// response (see response.hpp).
enum class RequestError : std::uint8_t {
  none,
  bad_request,                   // malformed request line, header block or target
  header_too_large,              // no end of head within max_head_bytes
  missing_host,                  // HTTP/1.1 without Host
  malformed_host,                // Host not uri-host[:port], or more than one Host
  invalid_header_name,           // field name not a token
  invalid_header_value,          // control byte other than HTAB, or DEL, in a value
  unsupported_version,           // HTTP/d.d with a major version other than 1
  unsupported_transfer_encoding, // a transfer coding other than chunked
  expectation_failed,            // Expect with a value other than 100-continue
};

// Which check refused a head: finer than RequestError, which several causes share.
enum class Cause : std::uint8_t {
  none,
  request_line,      // not three parts split by single spaces (an empty part included)
  method,            // the method is not a token
  target_bytes,      // a control byte or DEL in the target
  version,           // not "HTTP/" DIGIT "." DIGIT
  version_major,     // a major version other than 1
  target,            // no known target form, or a "%" without two hex digits
  obs_fold,          // a field line starting with whitespace (obsolete line folding)
  no_colon,          // a field line without ":"
  field_name,        // the field name is not a token
  field_value,       // a control byte other than HTAB, or DEL, in a field value
  host_missing,      // HTTP/1.1 without Host
  host_repeated,     // more than one Host
  host_value,        // Host not uri-host [":" port]
  coding,            // a transfer coding other than chunked
  coding_and_length, // Transfer-Encoding and Content-Length together
  coding_in_1_0,     // Transfer-Encoding in HTTP/1.0
  chunked_placement, // chunked not listed exactly once, or not last
  content_length,    // Content-Length not plain digits, or values that differ
  expectation,       // an expectation other than 100-continue
};

// The outcome of parsing a head: what the client is told, and the check that decided it.
struct HeadCheck {
  RequestError error = RequestError::none;
  Cause cause = Cause::none;
  bool ok() const { return error == RequestError::none; }
};

// RFC 9112 2.2: empty lines before a request line are skipped. Returns how many bytes of `in`
// are such lines; a lone CR at the very end is left for the next read to complete.
std::size_t skip_empty_lines(std::string_view in);

// Looks for the empty line that ends a head starting at in[0] (lines may end in CRLF or LF).
// Returns the head's length including that line, or 0 if it has not arrived yet; `scanned`
// carries the search position between calls so that a slowly arriving head is scanned once.
std::size_t find_head_end(std::string_view in, std::size_t &scanned);

// Parses and checks a complete head (as delimited by find_head_end) into `req`.
HeadCheck parse_request_head(std::string_view head, Request &req);

// Whether a byte may appear in a token (RFC 9110 5.6.2).
bool is_tchar(unsigned char c);

} // namespace http
