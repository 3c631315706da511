// The task that serves one accepted connection.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http/router.hpp"

namespace http {

using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// Starts the task that reads requests, answers them in order and closes the connection when a
// response ends it or the client goes away. Runs on the socket's io_context thread only.
void serve_connection(Socket socket, const Router &router);

} // namespace http
