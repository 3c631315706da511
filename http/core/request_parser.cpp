#include "http/core/request_parser.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "http/core/chars.hpp"
#include "http/core/target.hpp"

namespace http {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ows(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back()))
    s.remove_suffix(1);
  return s;
}

// Cuts the next line off `rest`, without its LF or CRLF.
std::string_view next_line(std::string_view &rest) {
  auto lf = rest.find('\n');
  auto line = rest.substr(0, lf);
  rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  return line;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// field-value: visible bytes, obs-text, SP and HTAB (RFC 9110 5.5)
bool valid_field_value(std::string_view v) {
  for (auto i = first_control(v); i != std::string_view::npos; i = first_control(v, i + 1))
    if (v[i] != '\t')
      return false;
  return true;
}

// "HTTP/" DIGIT "." DIGIT
bool parse_version(std::string_view s, Version &v) {
  if (s.size() != 8 || !s.starts_with("HTTP/") || s[6] != '.' || s[5] < '0' || s[5] > '9' ||
      s[7] < '0' || s[7] > '9')
    return false;
  v.major = s[5] - '0';
  v.minor = s[7] - '0';
  return true;
}

// Calls f on each non-empty element of a comma-separated list (RFC 9110 5.6.1).
template <class F> void for_each_element(std::string_view list, F f) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto element = trim(list.substr(0, comma));
    if (!element.empty())
      f(element);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
  }
}

// What the framing fields said, checked once all fields are seen.
struct Framing {
  bool has_length = false;
  bool bad_length = false;
  std::uint64_t length = 0;
  int te_fields = 0;
  int chunked = 0; // how many times "chunked" was listed
  bool chunked_last = false;
  bool other_coding = false;
};

void note_content_length(std::string_view v, Framing &f) {
  // Only plain digits: "+5", "5, 5" or an overflow could be read two ways by two parsers.
  std::uint64_t n = 0;
  bool ok = !v.empty() && v.size() <= 19 &&
            std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  for (char c : v)
    n = n * 10 + static_cast<unsigned>(c - '0');
  if (!ok || (f.has_length && n != f.length))
    f.bad_length = true;
  f.has_length = true;
  f.length = n;
}

void note_transfer_encoding(std::string_view v, Framing &f) {
  ++f.te_fields;
  for_each_element(v, [&](std::string_view coding) {
    bool chunked = iequals(coding, "chunked");
    f.chunked += chunked;
    f.other_coding |= !chunked;
    f.chunked_last = chunked;
  });
}

} // namespace

bool is_tchar(unsigned char c) {
  static constexpr auto table = alnum_and("!#$%&'*+-.^_`|~");
  return table[c];
}

std::size_t skip_empty_lines(std::string_view in) {
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '\n')
      ++i;
    else if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n')
      i += 2;
    else
      break;
  }
  return i;
}

std::size_t find_head_end(std::string_view in, std::size_t &scanned) {
  const char *base = in.data();
  std::size_t i = scanned;
  while (i < in.size()) {
    auto *lf = static_cast<const char *>(std::memchr(base + i, '\n', in.size() - i));
    if (!lf)
      break;
    std::size_t j = lf - base;
    // An LF followed by LF or CRLF: the empty line that ends the head.
    if (j + 1 < in.size() && in[j + 1] == '\n')
      return j + 2;
    if (j + 2 < in.size() && in[j + 1] == '\r' && in[j + 2] == '\n')
      return j + 3;
    if (j + 1 == in.size() || (j + 2 == in.size() && in[j + 1] == '\r')) {
      scanned = j; // the answer depends on bytes still to come
      return 0;
    }
    i = j + 1;
  }
  scanned = in.size();
  return 0;
}

namespace {

// request-line = method SP request-target SP HTTP-version (RFC 9112 3)
HeadCheck parse_request_line(std::string_view line, Request &req) {
  using enum RequestError;
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos)
    return {bad_request, Cause::request_line};
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.proto = line.substr(sp2 + 1);
  if (req.method.empty() || req.target.empty())
    return {bad_request, Cause::request_line};
  if (!is_token(req.method))
    return {bad_request, Cause::method};
  // It holds no SP: the spaces split the line.
  if (first_control(req.target) != std::string_view::npos)
    return {bad_request, Cause::target_bytes};
  if (!parse_version(req.proto, req.version))
    return {bad_request, Cause::version};
  if (req.version.major != 1)
    return {unsupported_version, Cause::version_major};
  if (!parse_target(req.target, req.method, req.url))
    return {bad_request, Cause::target};
  return {};
}

// RFC 9112 6.1 and 6.3: a body must be framed one way only. Anything that two parsers could
// frame differently is refused instead of guessed at.
HeadCheck decide_body(const Framing &framing, Request &req) {
  using enum RequestError;
  if (framing.te_fields > 0) {
    if (framing.other_coding)
      return {unsupported_transfer_encoding, Cause::coding};
    if (framing.has_length)
      return {bad_request, Cause::coding_and_length};
    if (!req.version.at_least_1_1())
      return {bad_request, Cause::coding_in_1_0};
    if (framing.chunked != 1 || !framing.chunked_last)
      return {bad_request, Cause::chunked_placement};
    req.body.framing = Body::Framing::chunked;
  } else if (framing.has_length) {
    if (framing.bad_length)
      return {bad_request, Cause::content_length};
    req.body.framing = framing.length > 0 ? Body::Framing::length : Body::Framing::none;
    req.body.length = framing.length;
  }
  return {};
}

} // namespace

HeadCheck parse_request_head(std::string_view head, Request &req) {
  using enum RequestError;
  req = Request{};
  std::string_view rest = head;
  if (auto check = parse_request_line(next_line(rest), req); !check.ok())
    return check;

  // Header fields: everything up to the empty line that ends the head.
  auto block_begin = rest.data();
  Framing framing;
  int hosts = 0;
  bool expect_continue = false;
  bool expect_other = false;
  for (;;) {
    auto field = next_line(rest);
    if (field.empty())
      break;
    // RFC 9112 5.2: obsolete line folding is rejected.
    if (is_ows(field[0]))
      return {bad_request, Cause::obs_fold};
    auto colon = field.find(':');
    if (colon == std::string_view::npos)
      return {bad_request, Cause::no_colon};
    // No whitespace is allowed between name and colon (RFC 9112 5.1): it fails the token test.
    auto name = field.substr(0, colon);
    if (!is_token(name))
      return {invalid_header_name, Cause::field_name};
    auto value = trim(field.substr(colon + 1));
    if (!valid_field_value(value))
      return {invalid_header_value, Cause::field_value};
    if (iequals(name, "host")) {
      ++hosts;
      req.host = value;
    } else if (iequals(name, "content-length")) {
      note_content_length(value, framing);
    } else if (iequals(name, "transfer-encoding")) {
      note_transfer_encoding(value, framing);
    } else if (iequals(name, "connection")) {
      for_each_element(value, [&](std::string_view option) {
        req.connection_close |= iequals(option, "close");
        req.connection_keep_alive |= iequals(option, "keep-alive");
      });
    } else if (iequals(name, "expect") && !value.empty()) {
      // Several Expect lines make one list (RFC 9110 5.3): any other expectation fails it.
      (iequals(value, "100-continue") ? expect_continue : expect_other) = true;
    }
  }
  req.headers = HeaderFields(
      std::string_view(block_begin, static_cast<std::size_t>(rest.data() - block_begin)));

  // RFC 9112 3.2: exactly one valid Host in HTTP/1.1; at most one in HTTP/1.0.
  if (hosts == 0 && req.version.at_least_1_1())
    return {missing_host, Cause::host_missing};
  if (hosts > 1)
    return {malformed_host, Cause::host_repeated};
  if (!valid_host(req.host))
    return {malformed_host, Cause::host_value};

  if (auto check = decide_body(framing, req); !check.ok())
    return check;
  if (expect_other)
    return {expectation_failed, Cause::expectation};
  req.expect_continue = expect_continue;
  return {};
}

void HeaderFields::iterator::next() {
  auto line = next_line(rest_);
  done_ = line.empty();
  if (done_)
    return;
  auto colon = line.find(':');
  field_ = {line.substr(0, colon), trim(line.substr(colon + 1))};
}

std::string_view HeaderFields::get(std::string_view name) const {
  for (const auto &f : *this)
    if (iequals(f.name, name))
      return f.value;
  return {};
}

} // namespace http
