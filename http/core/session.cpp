#include "http/core/session.hpp"

#include <algorithm>

#include "http/core/chunked.hpp"
#include "http/core/kept.hpp"
#include "http/core/target.hpp"

namespace http {

void SessionScratch::shed() {
  release_if_large(route.cleaned);
  release_if_large(route.location);
  release_if_large(route.body);
  release_if_large(body);
  release_if_large(path);
}

// A response held back until its request's chunked body has been read past, and where that body
// has got to. Kept apart from the Session: chunked request bodies are rare, connections many.
struct Session::Pending {
  ResponseHead head;
  std::string body;
  std::string location;
  Exchange exchange;
  bool options_star;
  ChunkedDecoder decoder{};
  std::uint64_t wire_bytes = 0; // of the chunked body, read so far
};

Session::Session(const Router &router) : router_(&router) {}
Session::Session(Session &&) noexcept = default;
Session &Session::operator=(Session &&) noexcept = default;
Session::~Session() = default;

std::size_t Session::receive(std::string_view in, std::string &out, std::string_view date,
                             SessionScratch &scratch) {
  std::size_t pos = 0;
  while (ending_ == Ending::kept && pos < in.size()) {
    if (phase_ == Phase::body_length) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, in.size() - pos));
      pos += n;
      body_left_ -= n;
      if (body_left_ == 0)
        phase_ = Phase::head;
      continue;
    }
    if (phase_ == Phase::body_chunked) {
      auto used = skip_chunked(in.substr(pos), date, out);
      pos += used;
      if (phase_ == Phase::body_chunked)
        break; // the chunked body goes on beyond what has arrived
      continue;
    }

    // A lone CR left from the last read may have become an empty line: skipped, it was all
    // that had been scanned.
    if (auto skipped = skip_empty_lines(in.substr(pos))) {
      pos += skipped;
      scanned_ = 0;
    }
    auto rest = in.substr(pos);
    std::size_t scanned = scanned_;
    auto head_size = find_head_end(rest, scanned);
    if (head_size == 0 ? rest.size() >= max_head_bytes : head_size > max_head_bytes) {
      refuse(Request{}, RequestError::header_too_large, date, out);
      break;
    }
    if (head_size == 0) {
      scanned_ = static_cast<std::uint32_t>(scanned);
      break;
    }
    scanned_ = 0;
    Request req;
    auto check = parse_request_head(rest.substr(0, head_size), req);
    pos += head_size;
    handle(req, check.error, date, out, scratch);
  }
  // Unless what is left is exactly the unread body of the request that ends the connection, the
  // client is still sending: bytes came after it, or its body has not all arrived.
  std::uint64_t body_to_come = phase_ == Phase::body_length ? body_left_ : 0;
  closing_ = closing_for(ending_, in.size() - pos != body_to_come);
  scratch.shed();
  return pos;
}

void Session::handle(Request &req, RequestError error, std::string_view date, std::string &out,
                     SessionScratch &s) {
  if (error != RequestError::none) {
    refuse(req, error, date, out);
    return;
  }
  auto r = router_->route(req, s.route);
  if (r.kind == Route::Kind::handler) {
    req.url.path = percent_decode(req.url.raw_path, s.path);
    s.body.clear();
    ResponseWriter writer(s.body);
    r.handler(writer, req);
    r.head.content_type = sniff_content_type(s.body);
    r.body = s.body;
  }
  respond(r, req, date, out);
}

void Session::refuse(const Request &req, RequestError error, std::string_view date,
                     std::string &out) {
  append_refusal(out, req, error, date);
  auto x = Exchange::of(req);
  x.refusal = error;
  ending_ = decide(x).ending;
}

void Session::respond(const Route &r, const Request &req, std::string_view date, std::string &out) {
  // The request body, which no handler reads: dropped when small enough, else the connection
  // ends after the response. "OPTIONS *" has a smaller allowance.
  bool options_star = r.kind == Route::Kind::options_star;
  auto x = Exchange::of(req);
  if (req.body.framing != Body::Framing::none) {
    if (req.expect_continue && req.version.at_least_1_1()) {
      // No interim 100 is sent, so the client may or may not send the body: the connection
      // cannot be reused.
      x.body = UnreadBody::not_sent;
    } else if (req.body.framing == Body::Framing::length) {
      if (too_large_to_drop(req.body.length, Known::declared, options_star)) {
        x.body = UnreadBody::too_large;
      } else {
        x.body = UnreadBody::dropped;
        phase_ = Phase::body_length;
        body_left_ = req.body.length;
      }
    } else {
      // How a chunked body ends (in time, or past the limit) decides the Connection field, so
      // the response waits until it is known.
      pending_ = std::make_unique<Pending>(
          Pending{r.head, std::string(r.body), std::string(r.head.location), x, options_star});
      pending_->head.location = pending_->location;
      phase_ = Phase::body_chunked;
      return;
    }
  }
  finish(r.head, r.body, x, date, out);
}

void Session::finish(const ResponseHead &head, std::string_view body, Exchange x,
                     std::string_view date, std::string &out) {
  x.framing = choose_framing(body.size(), head.head_request, head.version);
  auto decision = decide(x);
  append_response(out, head, body, x.framing, decision.field, date);
  ending_ = decision.ending;
}

std::size_t Session::skip_chunked(std::string_view in, std::string_view date, std::string &out) {
  auto &p = *pending_;
  std::size_t used = 0;
  auto status = p.decoder.feed(in, used);
  p.wire_bytes += used;
  // Past the limit, whether by data or by framing around it (sizes, extensions, trailers), the
  // rest of the body is not read: the connection ends after the response.
  auto data = p.decoder.data_bytes();
  if (too_large_to_drop(data, Known::chunked, p.options_star) ||
      too_large_to_drop(p.wire_bytes - data, Known::chunked, false))
    p.exchange.body = UnreadBody::too_large;
  else if (status == ChunkedDecoder::Status::done)
    p.exchange.body = UnreadBody::dropped;
  else if (status != ChunkedDecoder::Status::need_more)
    p.exchange.body = UnreadBody::broken; // where the next request would start is unknown
  else
    return used;
  phase_ = Phase::head;
  auto pending = std::move(pending_);
  finish(pending->head, pending->body, pending->exchange, date, out);
  return used;
}

} // namespace http
