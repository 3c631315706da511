#include "http/runtime/server.hpp"

#include <string>

#include "http/runtime/listener.hpp"
#include "http/runtime/workers.hpp"

namespace http {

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
