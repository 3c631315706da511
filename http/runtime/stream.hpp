// A connected socket as the tasks use it: non-blocking reads and writes, shutting the sending
// side, and waiting until it is ready. The calls are the seam's socket primitives (native.hpp),
// one implementation per platform: stream_linux.cpp and stream_windows.cpp.
//
// A wait comes in three steps, which an awaiter calls: whether it can go on at once
// (wait_ready), suspending until it can (wait_suspend, given the task), and whether the wait
// succeeded once resumed (co_await Ready{stream, r} does all three).
#pragma once

#include <coroutine>
#include <cstddef>
#include <string_view>
#include <system_error>

#include "http/runtime/native.hpp"
#include "http/runtime/readiness.hpp"

namespace http {

class Stream {
public:
  explicit Stream(Accepted socket);
  // A stream that its loop already waits on is moved only into its lingering close, once its
  // sending side is shut: the loop is told its new place and waits on it for reading only.
  Stream(Stream &&other) noexcept;
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  Stream &operator=(Stream &&) = delete;
  ~Stream();

  // Reads what has arrived: the byte count, end_of_input() at the end of input, or an error for
  // which would_block() holds when nothing is there (native.hpp).
  std::size_t read(char *data, std::size_t size, std::error_code &ec);
  // Writes what the socket takes (possibly nothing: would_block).
  std::size_t write(std::string_view bytes, std::error_code &ec);
  // Responses go out at once, not held back by Nagle's algorithm waiting for a delayed ACK.
  void set_no_delay();
  // Nothing more is sent: the client reads the end of its input once it has the reply.
  void shut_send();
  // Whether a close now could still cost the client its reply: input has arrived that nobody
  // read (closing would answer it with a reset), or the reply is not all acknowledged yet.
  bool reply_at_risk();

  bool is_open() const;
  // Closes the socket now. A task waiting on it is resumed, its wait unsuccessful (on Linux
  // before close() returns, on Windows once the cancelled wait completes).
  void close() noexcept;

  bool wait_ready(Readiness r) { return native_.wait_ready(r); }
  void wait_suspend(Readiness r, std::coroutine_handle<> h) { native_.wait_suspend(r, h); }
  // False when the socket could not be waited on, or was closed meanwhile.
  bool wait_succeeded() const { return native_.wait_succeeded(); }

private:
  NativeSocket native_;
};

// co_await Ready{stream, r}: true once the stream is ready, false when it cannot be waited on.
struct Ready {
  Stream &stream;
  Readiness r;

  bool await_ready() { return stream.wait_ready(r); }
  void await_suspend(std::coroutine_handle<> h) { stream.wait_suspend(r, h); }
  bool await_resume() const { return stream.wait_succeeded(); }
};

} // namespace http
