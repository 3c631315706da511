// The request target: its forms, percent-decoding and path cleaning. Pure functions over bytes.
#pragma once

#include <string>
#include <string_view>

#include "http/core/request.hpp"

namespace http {

// Splits a request target into path and query and checks it: origin form ("/p?q"), absolute
// form ("http://host/p?q"), the asterisk form ("*", path "*") and, for CONNECT only, the
// authority form ("host:port", empty path). The query starts at the first "?"; "#" and "+" are
// ordinary path bytes. Fails on any "%" in the path not followed by two hex digits; control
// bytes and blanks never reach here (the request line would not have split).
bool parse_target(std::string_view target, std::string_view method, Url &url);

// Decodes every %XX escape of an already checked path. Returns `raw` itself when it holds no
// escape, else a view of `scratch`.
std::string_view percent_decode(std::string_view raw, std::string &scratch);

// The cleaned form of a received (still encoded) path: a leading "/", no empty, "." or ".."
// segments, the trailing slash kept. A path already clean is returned as is, without copying.
std::string_view clean_path(std::string_view p, std::string &out);

// Whether a Host value is uri-host [":" port] (RFC 3986). The bytes a host may hold:
//   reg-name and IPv4:  ALPHA DIGIT - . _ ~ % ! $ & ' ( ) * + , ; =
//   IP-literal:         the above and [ ] :
// a "%" starts an escape of two hex digits, and the port, after the first ":" outside
// brackets, is decimal digits. An empty value is allowed (RFC 9110 7.2: a target with no
// authority sends an empty Host).
bool valid_host(std::string_view host);

} // namespace http
