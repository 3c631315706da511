// A whole connection: whatever a client sends, the server answers with a sequence of
// well-formed responses, and how the bytes were cut on the way does not change them. Input: the
// bytes a client sends, cut into separate reads wherever the marker "\xfe\xfe" stands.
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "http/core/session.hpp"
#include "tests/support/echo.hpp"
#include "tests/support/responses.hpp"

namespace {

// Feeds the pieces as the connection task does, re-offering what a read left unused.
std::vector<support::WireResponse> serve(const std::vector<std::string_view> &pieces,
                                         std::string &out) {
  http::Session session(support::echo_router());
  http::SessionScratch scratch;
  std::string held;
  for (auto piece : pieces) {
    held.append(piece);
    auto used = session.receive(held, out, support::date, scratch);
    FUZZ_CHECK(used <= held.size());
    held.erase(0, used);
    if (session.closing())
      break;
    FUZZ_CHECK(held.size() < http::max_head_bytes); // only an unfinished head is kept
  }
  std::vector<support::WireResponse> responses;
  for (std::string_view rest = out; !rest.empty();) {
    auto &r = responses.emplace_back(support::read_response(rest, support::Bodiless::guess));
    // Dated with the value given, except the fixed refusals, which carry no Date.
    FUZZ_CHECK(r.field("Date") == (r.has("Date") ? support::date : ""));
    FUZZ_CHECK(r.keeps_connection || rest.empty()); // nothing follows a response that ends it
    if (r.status == 200 && !r.body.empty())
      FUZZ_CHECK(r.body.starts_with("You requested the path: ") && r.body.ends_with('\n'));
    if (r.status == 301)
      FUZZ_CHECK(r.field("Location").starts_with('/'));
  }
  FUZZ_CHECK(session.closing() == (!responses.empty() && !responses.back().keeps_connection));
  return responses;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  std::vector<std::string_view> pieces, bytes;
  std::string whole;
  for (std::size_t at = 0; at <= input.size();) {
    auto marker = std::min(input.find("\xfe\xfe", at), input.size());
    pieces.push_back(input.substr(at, marker - at));
    whole.append(pieces.back());
    at = marker + 2;
  }
  for (std::size_t i = 0; i < whole.size(); ++i)
    bytes.push_back(std::string_view(whole).substr(i, 1));

  std::string out_whole, out_pieces, out_bytes;
  auto once = serve({whole}, out_whole);
  FUZZ_CHECK(serve(pieces, out_pieces) == once);
  FUZZ_CHECK(serve(bytes, out_bytes) == once);
  return 0;
}
