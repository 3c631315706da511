// What a Stream (stream.hpp) holds on Windows, and its waits: an Asio socket, waited on through
// its io_context (I/O completion ports).
#pragma once

#include <chrono>
#include <coroutine>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "http/runtime/readiness.hpp"

namespace http {

using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;
using Accepted = Socket;
// A timer on the same executor as the sockets (the accept back-off's, a lingering close's).
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>,
                                         asio::io_context::executor_type>;

struct NativeStream {
  Socket socket;
  bool wait_failed = false;

  bool wait_ready(Readiness) { return false; } // readiness is only known by waiting
  void wait_suspend(Readiness r, std::coroutine_handle<> h);
  bool wait_succeeded() const { return !wait_failed; }
  void turn_suspend(std::coroutine_handle<> h);
};

} // namespace http
