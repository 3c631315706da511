// The worker threads that serve the connections: one per CPU the process may use (its affinity
// mask, capped by its cgroup's CPU quota: see http/process/cpus.hpp), fewer when its descriptor
// limit is small (http/runtime/loops.hpp), each with its own event loop, so that a connection
// lives on one thread for its whole life and nothing about it is shared or locked. On Linux every
// thread accepts the connections it serves, on the one listening socket; on Windows one accept
// loop, on the first thread, hands each connection to the threads in turn. The same code on every
// platform: the loops and the listener give what differs (event_loop.hpp, accept.hpp, native.hpp).
#pragma once

#include <string>
#include <system_error>

#include "http/core/router.hpp"
#include "http/runtime/listener.hpp"

namespace http {

// Serves connections accepted on the open listener until accepting fails for good; returns that
// failure, and `what` says what it was.
std::error_code serve(Listener &listener, const Router &router, std::string &what);

} // namespace http
