#include "http/core/target.hpp"

#include "http/core/chars.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace http {
namespace {

bool valid_escapes(std::string_view s) {
  for (auto i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 3)) {
    if (i + 2 >= s.size() || hex_digit(s[i + 1]) < 0 || hex_digit(s[i + 2]) < 0)
      return false;
  }
  return true;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), RFC 3986 3.1
bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0]))
    return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
}

void split_query(std::string_view rest, Url &url) {
  auto q = rest.find('?');
  url.raw_path = rest.substr(0, q);
  url.has_query = q != std::string_view::npos;
  url.raw_query = url.has_query ? rest.substr(q + 1) : std::string_view{};
}

bool host_byte(char c) {
  static constexpr auto table = alnum_and("-._~%!$&'()*+,;=[]:");
  return table[static_cast<unsigned char>(c)];
}

} // namespace

bool parse_target(std::string_view target, std::string_view method, Url &url) {
  url = Url{};
  if (target.empty())
    return false;
  if (target == "*") {
    url.raw_path = target;
  } else if (target[0] == '/') {
    split_query(target, url);
  } else if (method == "CONNECT") {
    // authority form: the host and port to tunnel to; there is no path.
    if (!valid_host(target))
      return false;
  } else {
    auto colon = target.find(':');
    if (colon == std::string_view::npos || !valid_scheme(target.substr(0, colon)))
      return false;
    auto rest = target.substr(colon + 1);
    if (rest.starts_with("//")) {
      auto authority_end = rest.find_first_of("/?", 2);
      auto authority = rest.substr(
          2, authority_end == std::string_view::npos ? std::string_view::npos : authority_end - 2);
      if (!valid_host(authority.substr(authority.find('@') + 1)))
        return false;
      rest =
          authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    }
    split_query(rest, url);
  }
  if (!valid_escapes(url.raw_path))
    return false;
  url.path = url.raw_path;
  return true;
}

std::string_view percent_decode(std::string_view raw, std::string &scratch) {
  auto first = raw.find('%');
  if (first == std::string_view::npos)
    return raw;
  scratch.assign(raw.substr(0, first));
  for (std::size_t i = first; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      scratch.push_back(static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2])));
      i += 2;
    } else {
      scratch.push_back(raw[i]);
    }
  }
  return scratch;
}

namespace {

// A path is clean when it starts with "/" and has no empty, "." or ".." segment except the
// empty one a trailing slash leaves. One scan, no copy: the common case.
bool is_clean(std::string_view p) {
  if (p.empty() || p[0] != '/')
    return false;
  // From one "/" to the next: a segment at a time.
  for (std::size_t i = 0;;) {
    auto next = p.find('/', i + 1);
    bool last = next == std::string_view::npos;
    auto seg = p.substr(i + 1, last ? std::string_view::npos : next - i - 1);
    if ((seg.empty() && !last) || seg == "." || seg == "..")
      return false;
    if (last)
      return true;
    i = next;
  }
}

} // namespace

std::string_view clean_path(std::string_view p, std::string &out) {
  if (is_clean(p))
    return p;
  // Rebuild segment by segment; `out` always starts with "/" and never ends with one except
  // when it is just "/".
  out.reserve(p.size() + 1); // the cleaned path is never longer, but for a leading "/"
  out.assign(1, '/');
  std::size_t i = 0;
  while (i < p.size()) {
    auto end = p.find('/', i);
    if (end == std::string_view::npos)
      end = p.size();
    auto seg = p.substr(i, end - i);
    i = end + 1;
    if (seg.empty() || seg == ".")
      continue;
    if (seg == "..") {
      // drop the last segment written, if any; at the root ".." just vanishes
      auto cut = out.rfind('/');
      out.resize(cut == 0 ? 1 : cut);
      continue;
    }
    if (out.size() > 1)
      out.push_back('/');
    out.append(seg);
  }
  if (!p.empty() && p.back() == '/' && out.size() > 1)
    out.push_back('/');
  return out;
}

bool valid_host(std::string_view host) {
  // The port follows the IP-literal's "]", or the first ":" of any other host: a reg-name or
  // IPv4 address holds no ":", "[" or "]", and an IP-literal no "[" or "]" inside.
  if (host.starts_with('[')) {
    if (!std::all_of(host.begin(), host.end(), host_byte))
      return false;
    auto close = host.find(']');
    if (close == std::string_view::npos || host.find('[', 1) < close)
      return false;
    auto rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':')
      return false;
    auto port = rest.substr(rest.empty() ? 0 : 1);
    return valid_escapes(host.substr(0, close + 1)) &&
           std::all_of(port.begin(), port.end(), is_digit);
  }
  // Any other host in one pass, with a closer look only at the bytes that need one: a "[" or
  // "]" anywhere fails it (in the port, as a port's non-digit), and a "%" asks for a look at the
  // name's escapes.
  static constexpr auto kinds = [] {
    auto table = std::array<char, 256>{};
    auto valid = alnum_and("-._~%!$&'()*+,;=[]:");
    for (std::size_t c = 0; c < table.size(); ++c)
      table[c] = valid[c] ? 'a' : 0;
    for (unsigned char c : std::string_view(":[]%"))
      table[c] = static_cast<char>(c);
    return table;
  }();
  std::size_t colon = std::string_view::npos;
  bool bracket = false, escape = false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char kind = kinds[static_cast<unsigned char>(host[i])];
    if (kind == 'a')
      continue;
    if (kind == 0)
      return false;
    if (kind == ':' && colon == std::string_view::npos)
      colon = i;
    bracket |= kind == '[' || kind == ']';
    escape |= kind == '%' && colon == std::string_view::npos;
  }
  auto port = colon == std::string_view::npos ? std::string_view{} : host.substr(colon + 1);
  return !bracket && std::all_of(port.begin(), port.end(), is_digit) &&
         (!escape || valid_escapes(host.substr(0, colon)));
}

} // namespace http
