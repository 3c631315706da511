/*
 * Opens a listener, then serves the router on it.
 */
#include "http/runtime/server.hpp"

#include <string>

#include "http/runtime/listener.hpp"
#include "http/runtime/workers.hpp"

namespace http {

ServeFailure listen_and_serve(std::string_view address, const Router &router) {
  ServeFailure failure;
  Listener listener;
  failure.error = open_listener(listener, address, failure.what);
  // A failed open skips serving, so its error and text reach the caller unchanged.
  if (!failure.error)
    failure.error = serve(listener, router, failure.what);
  return failure;
}

} // namespace http
