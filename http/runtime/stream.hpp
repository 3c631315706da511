// A connected socket as the connection task uses it: non-blocking reads and writes, waiting for
// readiness or for the thread's other work, and closing without losing the response in flight.
// One implementation per platform: stream_posix.cpp (the thread's own epoll set) and
// stream_windows.cpp (Asio's waits on I/O completion ports).
//
// Each kind of wait comes in three steps, which the task's one awaiter calls: whether it can go
// on at once (…_ready), suspending until it can (…_suspend, given the task), and what the wait
// brought once resumed.
#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include <asio/error.hpp>

#include "http/runtime/readiness.hpp"

#ifdef _WIN32
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#else
#include "http/runtime/event_loop.hpp"
#endif

namespace http {

// How much one connection may read in one turn before the thread's other ready connections get
// theirs: a client that sends as fast as it reads its replies (or, at a lingering close, as
// fast as its input is dropped) would otherwise keep the thread.
inline constexpr std::size_t turn_share = 256 * 1024;

#ifdef _WIN32
using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;
using Accepted = Socket;
#else
using Accepted = int; // a connected, non-blocking descriptor
#endif

class Stream {
public:
  explicit Stream(Accepted socket);
  Stream(Stream &&other) noexcept;
  Stream &operator=(Stream &&) = delete;
  ~Stream();

  // Reads what has arrived: the byte count, asio::error::eof at the end of input, or
  // asio::error::would_block when nothing is there.
  std::size_t read(char *data, std::size_t size, std::error_code &ec);
  // Writes what the socket takes (possibly nothing: would_block).
  std::size_t write(std::string_view bytes, std::error_code &ec);
  // Responses go out at once, not held back by Nagle's algorithm waiting for a delayed ACK.
  void set_no_delay();

  // Readiness. wait_ready is false when the socket must be waited on; once resumed, waited() is
  // false when it could not be waited on (the connection is over).
  bool wait_ready(Readiness r);
  void wait_suspend(Readiness r, std::coroutine_handle<> h);
  bool waited() const;

  // The thread's other ready work runs before the task goes on.
  void turn_suspend(std::coroutine_handle<> h);

  // Ending the connection without losing the response in flight. Closing a socket with unread
  // input makes the kernel send a reset, and a client that has not read the whole response yet
  // loses it: so the sending side is shut first, and input is read and dropped until the client
  // closes too, or for a few seconds at most. linger_ready is true once lingering is over;
  // lingered() once resumed, false when the time is up. Input is dropped a turn's share at a
  // time (turn_share), like reads: a client that never stops sending does not keep the thread.
  void shutdown_send();
  // Whether a close now could still cost the client its reply: input has arrived that nobody
  // read (closing would answer it with a reset), or the reply is not all acknowledged yet.
  bool reply_at_risk();
  bool linger_ready();
  void linger_suspend(std::coroutine_handle<> h);
  bool lingered();

private:
#ifdef _WIN32
  Socket socket_;
  bool wait_failed_ = false;
#else
  bool watch();       // registers with the thread's loop on first use
  bool watched() const {
    return entry_.on_ready != nullptr;
  }
  bool drain(); // false once the client has closed (or the connection failed)

  static constexpr std::uint32_t no_slot = ~std::uint32_t{0};
  int fd_;
  std::uint32_t linger_slot_ = no_slot;
  EventLoop::Entry entry_;
#endif
};

#ifndef _WIN32

inline bool Stream::wait_ready(Readiness r) {
  return !watch() || (entry_.ready & r);
}
inline void Stream::wait_suspend(Readiness r, std::coroutine_handle<> h) {
  entry_.wanted = r;
  entry_.context = h.address();
}
inline bool Stream::waited() const {
  return watched();
}

inline void Stream::turn_suspend(std::coroutine_handle<> h) {
  EventLoop::current().defer(h);
}

inline bool Stream::linger_ready() {
  return !drain() || !watch();
}
// Waits for the client's next bytes or end; or, when the last drain stopped at its share with
// input still there, for the next turn.
inline void Stream::linger_suspend(std::coroutine_handle<> h) {
  auto &loop = EventLoop::current();
  if (linger_slot_ == no_slot)
    linger_slot_ = loop.linger_start(h);
  if (entry_.ready & readable) {
    loop.linger_defer(linger_slot_);
    return;
  }
  entry_.wanted = readable;
  entry_.context = h.address();
}
inline bool Stream::lingered() {
  entry_.wanted = 0; // resumed by the time limit: the bytes need not wake it any more
  return EventLoop::current().linger_goes_on(linger_slot_);
}

#endif

} // namespace http
