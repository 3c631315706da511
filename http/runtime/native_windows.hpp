// The seam on Windows: what a socket and a thread's loop hold. A socket is an Asio socket whose
// waits complete through its thread's io_context (I/O completion ports); the loop is that
// io_context and one timer for its deadlines.
#pragma once

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "http/runtime/readiness.hpp"

namespace http {

using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;
using Accepted = Socket;
using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, asio::io_context::executor_type>;

// The runtime's errors on Windows: Asio's (and std::errc's, which the shared tests use).
inline bool would_block(const std::error_code &ec) {
  return ec == asio::error::would_block || ec == std::errc::operation_would_block;
}
inline std::error_code end_of_input() {
  return asio::error::eof;
}
inline std::error_code out_of_memory() {
  return asio::error::no_memory;
}
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>,
                                         asio::io_context::executor_type>;

// A connection's socket. Readiness is only known by waiting for it.
struct NativeSocket {
  Socket socket;
  bool wait_failed = false;

  bool wait_ready(Readiness) { return false; }
  void wait_suspend(Readiness r, std::coroutine_handle<> h);
  bool wait_succeeded() const { return !wait_failed && socket.is_open(); }
};

// The listening socket: an Asio acceptor, whose completions arrive in its own io_context, which
// the first loop runs.
struct NativeListener {
  asio::io_context context{1};
  Acceptor acceptor{context};
};

// The accept loop's watch on the listening socket. Under I/O completion ports a listener cannot
// be waited on for readiness (Asio waits to read with a zero-byte receive, which a listening
// socket refuses): the wait is an overlapped accept (AcceptEx), which hands over the connection
// itself.
struct NativeListenerWatch {
  Acceptor &acceptor;
  std::optional<Socket> accepted; // by the wait, once it has completed
  std::error_code accepted_ec;
  bool completed = false;
};

// One accept loop, on the first thread, hands each connection to the loops in turn: its waits are
// overlapped accepts completed through the first loop's io_context.
inline constexpr bool every_loop_accepts = false;

struct NativeLoop {
  asio::io_context &context() { return *shared; }

  asio::io_context *shared = nullptr; // the listener's, for the first loop; else owned
  std::unique_ptr<asio::io_context> owned;
  std::optional<Timer> timer; // for the earliest deadline
  std::chrono::steady_clock::time_point timer_at = std::chrono::steady_clock::time_point::max();
};

} // namespace http
