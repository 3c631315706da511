// A connected socket as the connection task uses it: non-blocking reads and writes, waiting for
// readiness or for the thread's other work, and closing without losing the response in flight.
// One implementation per platform, chosen by the build: stream_posix.hpp/.cpp (the thread's own
// epoll set) and stream_windows.hpp/.cpp (Asio's waits on I/O completion ports). The platform's
// header gives what a stream holds (NativeStream) and how a socket arrives (Accepted).
//
// Each kind of wait comes in three steps, which the task's one awaiter calls: whether it can go
// on at once (wait_ready), suspending until it can (…_suspend, given the task), and whether the
// wait succeeded once resumed.
#pragma once

#include <coroutine>
#include <cstddef>
#include <string_view>
#include <system_error>

#include <asio/error.hpp>

#include "http/runtime/readiness.hpp"

#ifdef _WIN32
#include "http/runtime/stream_windows.hpp"
#else
#include "http/runtime/stream_posix.hpp"
#endif

namespace http {

class Stream {
public:
  explicit Stream(Accepted socket);
  Stream(Stream &&other) noexcept;
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  Stream &operator=(Stream &&) = delete;
  ~Stream();

  // Reads what has arrived: the byte count, asio::error::eof at the end of input, or
  // asio::error::would_block when nothing is there.
  std::size_t read(char *data, std::size_t size, std::error_code &ec);
  // Writes what the socket takes (possibly nothing: would_block).
  std::size_t write(std::string_view bytes, std::error_code &ec);
  // Responses go out at once, not held back by Nagle's algorithm waiting for a delayed ACK.
  void set_no_delay();

  // Readiness. wait_ready is false when the socket must be waited on; once resumed,
  // wait_succeeded() is false when it could not be waited on (the connection is over).
  bool wait_ready(Readiness r) { return native_.wait_ready(r); }
  void wait_suspend(Readiness r, std::coroutine_handle<> h) { native_.wait_suspend(r, h); }
  bool wait_succeeded() const { return native_.wait_succeeded(); }

  // The thread's other ready work runs before the task goes on.
  void turn_suspend(std::coroutine_handle<> h) { native_.turn_suspend(h); }

  // Whether a close now could still cost the client its reply: input has arrived that nobody
  // read (closing would answer it with a reset), or the reply is not all acknowledged yet.
  bool reply_at_risk();
  // Ends the connection without losing the reply in flight (a lingering close, lingering.hpp):
  // shuts the sending side and hands the socket to the thread's lingering queue. The stream
  // holds nothing afterwards.
  void close_lingering();

private:
  NativeStream native_;
};

} // namespace http
