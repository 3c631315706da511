// One connection's HTTP/1.x exchange, without the socket: received bytes in, response bytes
// out. Requests are handled strictly in order; all responses to the requests found in one batch
// of input are appended to the same output, so that pipelined requests are answered in one write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/core/request_parser.hpp"
#include "http/core/response.hpp"
#include "http/core/router.hpp"

namespace http {

// An unread request body is read and dropped so that the next request is found where it really
// starts, up to these sizes; beyond them the connection is closed after the response instead.
// The two limits differ by one because they are checked at different times. A declared length
// is known before any of the body arrives: a body is dropped only when it is below 256 KiB
// (262,144 bytes), so at most 262,143. A chunked body's size is learnt as it arrives: it is
// dropped when its data ends within 256 KiB, and it is known to be too long only once the byte
// after those 262,144 has been read (262,145 in all).
inline constexpr std::uint64_t max_dropped_length = 262'143;  // declared: below 256 KiB
inline constexpr std::uint64_t max_dropped_chunked = 262'144; // chunked: 256 KiB of data
inline constexpr std::uint64_t max_dropped_options = 4'096;   // OPTIONS *

class Session {
public:
  explicit Session(const Router &router);
  Session(Session &&) noexcept;
  Session &operator=(Session &&) noexcept;
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  ~Session();

  // Handles what it can of `in` and appends the responses to `out`, each dated `date` (the
  // Date value, see date.hpp). Returns how many bytes were used; the rest (an unfinished head or
  // chunk line) must be offered again with more behind it.
  std::size_t receive(std::string_view in, std::string &out, std::string_view date);

  // Nothing more will be read: close once the output is sent.
  bool closing() const { return closing_; }
  // The connection ends because the client's last request said so ("Connection: close", or
  // HTTP/1.0 without keep-alive), and nothing came after it: the client sends nothing more
  // (RFC 9112 9.6). Otherwise the server ends it, or the client is still sending.
  bool client_ends() const { return client_ends_; }

private:
  struct Pending;
  enum class Phase : std::uint8_t { head, body_length, body_chunked };

  void handle(Request &req, RequestError error, std::string_view date, std::string &out);
  void respond(const Route &route, const Request &req, std::string_view date, std::string &out);
  void finish(const ResponseHead &head, std::string_view body, bool must_close,
              std::string_view date, std::string &out);
  void finish_pending(bool must_close, std::string_view date, std::string &out);
  std::size_t skip_chunked(std::string_view in, std::string_view date, std::string &out);
  void close() { closing_ = true; }

  const Router *router_;
  std::unique_ptr<Pending> pending_; // Phase::body_chunked: the response waiting for the body
  std::uint64_t body_left_ = 0;      // Phase::body_length: body bytes still to drop
  std::uint32_t scanned_ = 0;        // Phase::head: how far the head has been searched for its end
  Phase phase_ = Phase::head;
  bool closing_ = false;
  bool client_ends_ = false;
};

} // namespace http
