// The server's end of a loopback connection (loopback.hpp) as an accept loop hands it to `loop`:
// a descriptor on Linux; on Windows an Asio socket of the loop's io_context, since a socket's
// waits complete on the thread whose context it belongs to.
#pragma once

#include "http/runtime/event_loop.hpp"
#include "tests/support/loopback.hpp"

namespace support {

inline http::Accepted accepted(http::EventLoop &loop, Fd fd) {
#ifdef _WIN32
  return http::Socket(loop.native().context(), asio::ip::tcp::v4(), fd);
#else
  (void)loop;
  return fd;
#endif
}

} // namespace support
