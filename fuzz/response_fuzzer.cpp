// The response writer: framing reads back to exactly the body written. Input: a flags byte (the
// request's version, HEAD, Connection options), a byte placing a cut in the chunked output,
// then the body.
#include <string>

#include "fuzz/check.hpp"
#include "http/core/chunked.hpp"
#include "http/core/ending.hpp"
#include "http/core/response.hpp"
#include "tests/support/responses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size) {
  if (size < 2)
    return 0;
  unsigned flags = data[0];
  std::string_view body(reinterpret_cast<const char *>(data) + 2, size - 2);

  // One chunk and the last chunk: the request-body decoder finds exactly this data and the end
  // of it, wherever the bytes are cut.
  std::string chunked;
  http::append_chunked(chunked, body);
  std::string framed = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked;
  std::string_view rest = framed;
  FUZZ_CHECK(support::read_response(rest, support::Bodiless::no).body == body && rest.empty());
  http::ChunkedDecoder decoder;
  std::size_t cut = data[1] * chunked.size() / 255, first = 0, second = 0;
  auto status = decoder.feed(std::string_view(chunked).substr(0, cut), first);
  if (status == http::ChunkedDecoder::Status::need_more) {
    FUZZ_CHECK(first == cut);
    status = decoder.feed(std::string_view(chunked).substr(cut), second);
  }
  FUZZ_CHECK(status == http::ChunkedDecoder::Status::done && first + second == chunked.size());
  FUZZ_CHECK(decoder.data_bytes() == body.size());

  // A whole response, framed and kept (or not) as the server decides.
  http::ResponseHead head;
  head.version = {1, flags & 1 ? 1 : 0};
  head.head_request = flags & 2;
  head.content_type = http::sniff_content_type(body);
  http::Exchange x{.version = head.version, .head_request = head.head_request};
  x.close_requested = flags & 4;
  x.keep_alive_requested = flags & 8;
  bool must_close = flags & 16;
  if (must_close)
    x.body = http::UnreadBody::too_large;
  auto framing = x.framing = http::choose_framing(body.size(), head.head_request, head.version);
  auto decision = http::decide(x);
  bool keep_open = decision.ending == http::Ending::kept;
  std::string out;
  http::append_response(out, head, body, framing, decision.field, support::date);

  rest = out;
  auto r = support::read_response(rest, head.head_request ? support::Bodiless::yes
                                                          : support::Bodiless::no);
  FUZZ_CHECK(rest.empty() && r.status == 200 && r.http_1_1 == head.version.at_least_1_1());
  FUZZ_CHECK(r.body == (head.head_request ? std::string_view() : body));
  FUZZ_CHECK(r.keeps_connection == keep_open && (!r.until_close || !keep_open));
  if (r.has("Content-Length"))
    FUZZ_CHECK(r.field("Content-Length") == std::to_string(body.size()));
  else // only a longer body, or none to a HEAD request, goes without
    FUZZ_CHECK(body.size() > http::max_buffered_body || (head.head_request && body.empty()));
  FUZZ_CHECK(r.field("Content-Type") == head.content_type);
  FUZZ_CHECK(r.field("Date") == support::date);
  FUZZ_CHECK(!must_close || !keep_open);
  return 0;
}
