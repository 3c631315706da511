#include "http/runtime/server.hpp"

#include <string>

#include "http/runtime/listener.hpp"
#include "http/runtime/workers.hpp"

namespace http {

std::string short_duration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000)
    return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (auto frac = ms % 1000) {
    auto digits = std::to_string(1000 + frac).substr(1);
    while (digits.back() == '0')
      digits.pop_back();
    s += "." + digits;
  }
  return s + "s";
}

ServeFailure listen_and_serve(std::string_view address, const Router &router) {
  ServeFailure failure;
  asio::io_context context(1); // the listener's (on Windows, also the first worker's)
  Acceptor acceptor(context);
  failure.error = open_listener(acceptor, address, failure.what);
  if (!failure.error)
    failure.error = serve(acceptor, router, failure.what);
  return failure;
}

} // namespace http
