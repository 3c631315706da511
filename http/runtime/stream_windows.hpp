// What a Stream (stream.hpp) holds on Windows, and its waits: an Asio socket, waited on through
// its io_context (I/O completion ports).
#pragma once

#include <coroutine>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http/runtime/readiness.hpp"

namespace http {

using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;
using Accepted = Socket;

struct NativeStream {
  Socket socket;
  bool wait_failed = false;

  bool wait_ready(Readiness) { return false; } // readiness is only known by waiting
  void wait_suspend(Readiness r, std::coroutine_handle<> h);
  bool wait_succeeded() const { return !wait_failed; }
  void turn_suspend(std::coroutine_handle<> h);
};

} // namespace http
