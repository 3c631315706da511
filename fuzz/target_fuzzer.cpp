// Request targets: splitting, percent-decoding and path cleaning. Input: one byte choosing the
// method (it decides whether the authority form is allowed), then the target.
#include <string>

#include "fuzz/check.hpp"
#include "http/core/target.hpp"

namespace {

int hex(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// What holds for any cleaned path, and cleaning it again changes nothing and copies nothing.
void check_clean(std::string_view path) {
  std::string scratch, again;
  auto cleaned = http::clean_path(path, scratch);
  FUZZ_CHECK(cleaned.starts_with('/'));
  FUZZ_CHECK(cleaned.find("//") == std::string_view::npos);
  FUZZ_CHECK(cleaned.find("/./") == std::string_view::npos &&
             cleaned.find("/../") == std::string_view::npos);
  FUZZ_CHECK(!cleaned.ends_with("/.") && !cleaned.ends_with("/.."));
  FUZZ_CHECK(cleaned == "/" ||
             cleaned.ends_with('/') == path.ends_with('/')); // the trailing slash stays
  FUZZ_CHECK(cleaned.size() <= path.size() + 1);
  FUZZ_CHECK(http::clean_path(cleaned, again).data() == cleaned.data());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size) {
  if (size == 0)
    return 0;
  static constexpr std::string_view methods[] = {"GET", "CONNECT", "OPTIONS", "HEAD"};
  std::string_view target(reinterpret_cast<const char *>(data) + 1, size - 1);
  check_clean(target);

  http::Url url;
  if (!http::parse_target(target, methods[data[0] % 4], url))
    return 0;
  for (auto part : {url.raw_path, url.raw_query})
    FUZZ_CHECK(part.empty() || (part.data() >= target.data() &&
                                part.data() + part.size() <= target.data() + target.size()));
  FUZZ_CHECK(url.raw_path.find('?') == std::string_view::npos);
  FUZZ_CHECK(url.has_query || url.raw_query.empty());
  check_clean(url.raw_path);

  // Each escape becomes one byte; everything else is copied as is. Nothing grows.
  std::string scratch;
  auto decoded = http::percent_decode(url.raw_path, scratch);
  FUZZ_CHECK(decoded.size() <= url.raw_path.size() && scratch.size() <= url.raw_path.size());
  std::size_t i = 0;
  for (char c : decoded) {
    if (url.raw_path[i] == '%') {
      FUZZ_CHECK(static_cast<unsigned char>(c) ==
                 hex(url.raw_path[i + 1]) * 16 + hex(url.raw_path[i + 2]));
      i += 3;
    } else {
      FUZZ_CHECK(c == url.raw_path[i++]);
    }
  }
  FUZZ_CHECK(i == url.raw_path.size());
  return 0;
}
