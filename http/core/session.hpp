// One connection's HTTP/1.x exchange, without the socket: received bytes in, response bytes
// out. Requests are handled strictly in order; all responses to the requests found in one batch
// of input are appended to the same output, so that pipelined requests are answered in one write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/core/ending.hpp"
#include "http/core/request_parser.hpp"
#include "http/core/response.hpp"
#include "http/core/router.hpp"

namespace http {

// Space for what is built while one request is handled, lent by the caller to every session it
// runs (the runtime: one for each thread's loop) and reused from one call to the next: nothing
// here outlives a call of Session::receive, so idle connections hold none of it.
struct SessionScratch {
  RouteScratch route; // the layer's own answers
  std::string body;   // a handler's
  std::string path;   // the decoded path

  // Once the requests of a batch are answered: what a large one made large goes back.
  void shed();
};

class Session {
public:
  explicit Session(const Router &router);
  Session(Session &&) noexcept;
  Session &operator=(Session &&) noexcept;
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  ~Session();

  // Handles what it can of `in` and appends the responses to `out`, each dated `date` (the
  // Date value, see date.hpp), building them in `scratch`. Returns how many bytes were used; the
  // rest (an unfinished head or chunk line) must be offered again with more behind it.
  std::size_t receive(std::string_view in, std::string &out, std::string_view date,
                      SessionScratch &scratch);

  // Nothing more will be read: close once the output is sent.
  bool closing() const { return closing_ != Closing::keep; }
  // The close must linger: the client may still be sending. Only when its last request said the
  // connection ends ("Connection: close", or HTTP/1.0 without keep-alive) and nothing came after
  // it, its body included, does it send nothing more (RFC 9112 9.6).
  bool lingers() const { return closing_ == Closing::linger; }
  // Why the connection ends, once it does.
  Ending ending() const { return ending_; }

private:
  struct Pending;
  enum class Phase : std::uint8_t { head, body_length, body_chunked };

  void handle(Request &req, RequestError error, std::string_view date, std::string &out,
              SessionScratch &s);
  void refuse(const Request &req, RequestError error, std::string_view date, std::string &out);
  void respond(const Route &route, const Request &req, std::string_view date, std::string &out);
  void finish(const ResponseHead &head, std::string_view body, Exchange x, std::string_view date,
              std::string &out);
  std::size_t skip_chunked(std::string_view in, std::string_view date, std::string &out);

  const Router *router_;
  std::unique_ptr<Pending> pending_; // Phase::body_chunked: the response waiting for the body
  std::uint64_t body_left_ = 0;      // Phase::body_length: body bytes still to drop
  std::uint32_t scanned_ = 0;        // Phase::head: how far the head has been searched for its end
  Phase phase_ = Phase::head;
  Ending ending_ = Ending::kept;
  Closing closing_ = Closing::keep; // set once a batch has been taken in
};

} // namespace http
