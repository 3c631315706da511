// The listening socket: one for every local address (IPv6 with IPv4-mapped addresses, or IPv4
// alone where the system has no IPv6), and the texts that say why listening or accepting failed.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace http {

using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, asio::io_context::executor_type>;

// Opens, binds and listens on `address` (":8080": port 8080 on every local address), non-blocking.
// On failure, `what` says which step failed and why.
std::error_code open_listener(Acceptor &acceptor, std::string_view address, std::string &what);

// The system's text for an error.
std::string describe(const std::error_code &ec);

} // namespace http
