// The program's handler without its log line, and a router that sends every path to it: what
// unit tests, fuzz drivers and micro-benchmarks serve.
#pragma once

#include <string>

#include "http/core/router.hpp"
#include "tests/support/texts.hpp"

namespace support {

inline void echo(http::ResponseWriter &w, const http::Request &r) {
  w.write(reply(r.url.path));
}

inline const http::Router &echo_router() {
  static const http::Router router = [] {
    http::Router r;
    r.handle("/", echo);
    return r;
  }();
  return router;
}

} // namespace support
