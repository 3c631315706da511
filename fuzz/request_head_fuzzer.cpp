// Request heads arriving in pieces. Input: one control byte, then the bytes on the wire. The
// control byte seeds the cut points; its four top bits all set put a filler field of about 1 MiB
// after the first line, so that the head ends just before or just after the head limit (by the
// four low bits).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "http/core/request_parser.hpp"
#include "http/core/session.hpp"
#include "tests/support/responses.hpp"

namespace {

// A copy in a heap block of exactly its size, so that reading past the end is caught.
std::unique_ptr<char[]> exact_copy(std::string_view s) {
  auto p = std::make_unique_for_overwrite<char[]>(s.size());
  std::memcpy(p.get(), s.data(), s.size());
  return p;
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size) {
  if (size == 0)
    return 0;
  bool padded = (data[0] & 0xf0) == 0xf0;
  static std::string wire, held; // kept from run to run: a padded head takes 1 MiB
  wire.assign(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (padded) {
    auto lf = wire.find('\n');
    auto at = lf == std::string::npos ? wire.size() : lf + 1;
    auto fill = http::max_head_bytes - wire.size() - 16 + (data[0] & 0x0f);
    wire.insert(at, "\r\n").insert(at, fill, 'a').insert(at, "X-Fill: ");
  }
  std::vector<std::size_t> cuts{wire.size()};
  for (unsigned i = 0, seed = data[0] * 2654435761u; i < (data[0] & 7u);
       ++i, seed = seed * 1103515245u + 12345u)
    cuts.push_back(seed % (wire.size() + 1));
  std::sort(cuts.begin(), cuts.end());

  // The head ends at the same place whether it arrives whole or in pieces.
  auto start = http::skip_empty_lines(wire);
  std::string_view rest = std::string_view(wire).substr(start);
  std::size_t scanned = 0, whole_end = http::find_head_end(rest, scanned), split_scanned = 0;
  for (auto cut : cuts) {
    if (cut <= start)
      continue;
    // (A padded head is not copied for each piece: that would take most of the time.)
    auto piece = padded ? nullptr : exact_copy(rest.substr(0, cut - start));
    auto end = http::find_head_end(padded ? rest.substr(0, cut - start)
                                          : std::string_view(piece.get(), cut - start),
                                   split_scanned);
    FUZZ_CHECK(split_scanned <= cut - start);
    FUZZ_CHECK(end == (whole_end != 0 && whole_end <= cut - start ? whole_end : 0));
    if (end)
      break;
  }

  // Parsing reads only the head, and every view it hands out points into it. (A padded head is
  // parsed by the session below.)
  if (whole_end && !padded) {
    auto head = exact_copy(rest.substr(0, whole_end));
    std::string_view h(head.get(), whole_end);
    http::Request req;
    if (http::parse_request_head(h, req).ok()) {
      for (auto part :
           {req.method, req.target, req.proto, req.host, req.url.raw_path, req.url.raw_query})
        FUZZ_CHECK(inside(part, h));
      for (const auto &f : req.headers)
        FUZZ_CHECK(inside(f.name, h) && inside(f.value, h) && !f.name.empty());
      FUZZ_CHECK(req.version.major == 1 && !req.method.empty() && !req.target.empty());
    }
  }

  // The head limit: a head that has not ended within max_head_bytes gets 431, any other does not.
  http::Router router;
  http::Session session(router);
  http::SessionScratch scratch;
  std::string out;
  held.clear();
  std::size_t fed = 0;
  for (auto cut : cuts) {
    held.append(wire, fed, cut - fed);
    fed = cut;
    held.erase(0, session.receive(held, out, support::date, scratch));
    if (session.closing())
      break;
  }
  bool too_large =
      whole_end ? whole_end > http::max_head_bytes : rest.size() >= http::max_head_bytes;
  if (too_large)
    FUZZ_CHECK(out == http::error_response(http::RequestError::header_too_large) &&
               session.closing());
  else
    FUZZ_CHECK(!out.starts_with("HTTP/1.1 431"));
  FUZZ_CHECK(session.closing() || held.size() < http::max_head_bytes);
  return 0;
}
