// The task that serves one accepted connection.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http/router.hpp"
#include "http/task.hpp"

namespace http {

using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// Reads requests, answers them in order and closes the connection when a response ends it or
// the client goes away. Runs on the socket's io_context thread only.
Task serve_connection(Socket socket, const Router &router);

} // namespace http
