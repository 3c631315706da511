#include "http/core/ending.hpp"

namespace http {

Exchange Exchange::of(const Request &req) {
  Exchange x;
  x.version = req.version;
  x.head_request = req.method == "HEAD";
  x.close_requested = req.connection_close;
  x.keep_alive_requested = req.connection_keep_alive;
  x.connect = req.method == "CONNECT";
  x.asterisk = req.target == "*" && req.method != "OPTIONS";
  return x;
}

namespace {

// The endings the server imposes, whatever the request asked: in HTTP/1.0 too, they say
// "Connection: close".
Ending imposed(const Exchange &x) {
  if (x.refusal == RequestError::expectation_failed)
    return Ending::expectation_failed;
  if (x.refusal != RequestError::none)
    return Ending::refused;
  if (x.connect)
    return Ending::connect;
  // In HTTP/1.0 the connection ends after a 400 to "*" anyway unless keep-alive was asked for,
  // and then it is kept like any other.
  if (x.asterisk && x.version.at_least_1_1())
    return Ending::asterisk;
  switch (x.body) {
  case UnreadBody::not_sent:
    return Ending::continue_unanswered;
  case UnreadBody::too_large:
    return Ending::body_too_large;
  case UnreadBody::broken:
    return Ending::broken_chunked;
  case UnreadBody::none:
  case UnreadBody::dropped:
    break;
  }
  return Ending::kept;
}

// The endings the request's own terms and the reply's framing call for.
Ending asked(const Exchange &x) {
  if (x.close_requested)
    return Ending::client_asked;
  if (!x.version.at_least_1_1() && !x.keep_alive_requested)
    return Ending::http10_default;
  // HTTP/1.0 has no chunked coding: a long reply's body ends with the connection. (A HEAD
  // request's has none, and HTTP/1.1 chunks it.)
  if (x.framing == BodyFraming::until_close)
    return Ending::close_delimited;
  return Ending::kept;
}

} // namespace

Decision decide(const Exchange &x) {
  bool v11 = x.version.at_least_1_1();
  if (auto e = imposed(x); e != Ending::kept)
    return {e, ConnectionField::close};
  auto e = asked(x);
  if (e == Ending::kept) // HTTP/1.0 keeps a connection only when it says so
    return {e, v11 ? ConnectionField::none : ConnectionField::keep_alive};
  // Whenever a response to HTTP/1.1 ends its connection it says so; HTTP/1.0 expects the end.
  return {e, v11 ? ConnectionField::close : ConnectionField::none};
}

Closing closing_for(Ending e, bool client_still_sending) {
  switch (e) {
  case Ending::kept:
    return Closing::keep;
  case Ending::client_asked:
  case Ending::http10_default:
    return client_still_sending ? Closing::linger : Closing::close;
  default:
    return Closing::linger;
  }
}

bool too_large_to_drop(std::uint64_t size, Known known, bool options_star) {
  std::uint64_t allowance = options_star               ? max_dropped_options
                            : known == Known::declared ? max_dropped_body - 1
                                                       : max_dropped_body;
  return size > allowance;
}

} // namespace http
