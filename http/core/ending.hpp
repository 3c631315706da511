// When a connection ends: the one decision, made for each response from what its request asked
// and what became of it, with the reason for every ending and the manner of closing it.
#pragma once

#include <cstdint>

#include "http/core/request.hpp"
#include "http/core/request_parser.hpp"
#include "http/core/response.hpp"

namespace http {

// Why the connection ends after a response, or `kept` when it carries the next request.
enum class Ending : std::uint8_t {
  kept,
  client_asked,        // "Connection: close"
  http10_default,      // HTTP/1.0 without keep-alive
  connect,             // a 2xx to CONNECT would announce a tunnel: nothing after it is a request
  asterisk,            // "*" with a method other than OPTIONS, in HTTP/1.1
  refused,             // the request failed its checks (400, 431, 501, 505)
  expectation_failed,  // an Expect other than 100-continue (417)
  continue_unanswered, // 100-continue with a body: no interim 100 is sent, so it may never come
  body_too_large,      // an unread body beyond what is dropped
  broken_chunked,      // a malformed chunked body: where the next request starts is unknown
  close_delimited,     // the reply's body ends where the connection does (HTTP/1.0, long reply)
};

// What became of the request body, which no handler reads.
enum class UnreadBody : std::uint8_t { none, dropped, too_large, broken, not_sent };

// Everything the decision reads: the request's terms and how it was answered.
struct Exchange {
  Version version;
  bool head_request = false;
  bool close_requested = false;      // "Connection: close"
  bool keep_alive_requested = false; // "Connection: keep-alive"
  bool connect = false;
  bool asterisk = false; // target "*" with a method other than OPTIONS
  RequestError refusal = RequestError::none;
  UnreadBody body = UnreadBody::none;
  BodyFraming framing = BodyFraming::length;

  static Exchange of(const Request &req);
};

struct Decision {
  Ending ending = Ending::kept;
  ConnectionField field = ConnectionField::none; // what the response says of it
};

// Whether the connection carries another request after this response, why not if not, and the
// Connection field that says so.
Decision decide(const Exchange &x);

// How a connection whose response ended it is closed. Closing a socket with unread input makes
// the kernel reset the connection, which can destroy the reply on its way: only when the client
// itself ended the exchange and sends nothing more may it close at once. Every other ending
// lingers (and so does this one while the client's TCP has not acknowledged the reply, which
// only the socket knows).
enum class Closing : std::uint8_t { keep, close, linger };
Closing closing_for(Ending e, bool client_still_sending);

// An unread request body is read and dropped, so that the next request is found where it really
// starts, up to 256 KiB (4 KiB for "OPTIONS *"); beyond that the connection ends after the
// response. What is known of the body decides how much counts as beyond: a declared length is
// known whole before any of it arrives and is dropped only below 256 KiB (262,143 bytes at most),
// while a chunked body's size is learnt as it arrives and is too large only once a byte past the
// 256 KiB has been read (262,145 in all), so one of exactly 256 KiB is still dropped.
inline constexpr std::uint64_t max_dropped_body = 262'144;
inline constexpr std::uint64_t max_dropped_options = 4'096;

enum class Known : std::uint8_t { declared, chunked };

// Whether `size` bytes of an unread body (its declared length, or what has been read of a chunked
// body) are more than is dropped: the limit's one comparison.
bool too_large_to_drop(std::uint64_t size, Known known, bool options_star);

} // namespace http
