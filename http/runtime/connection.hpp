// The task that serves one accepted connection.
#pragma once

#include "http/core/router.hpp"
#include "http/runtime/stream.hpp"

namespace http {

// Starts the task that reads requests, answers them in order and closes the connection when a
// response ends it or the client goes away. Runs on the calling thread, which serves the connection
// for its whole life. Throws std::bad_alloc when the task cannot be started; the stream is closed
// then.
void serve_connection(Stream stream, const Router &router);

} // namespace http
