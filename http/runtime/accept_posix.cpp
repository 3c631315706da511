// Which accept failures pass, as POSIX systems report them.
#include <cerrno>

#include <asio/error.hpp>

#include "http/runtime/accept.hpp"

namespace http {
namespace {

bool system_error_is(const std::error_code &ec, int value) {
  return ec.category() == asio::system_category() && ec.value() == value;
}

} // namespace

bool client_gone(const std::error_code &ec) {
  // EPROTO: Linux's report of a protocol error on the connection before it was accepted.
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         system_error_is(ec, EPROTO);
}

bool temporary(const std::error_code &ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || system_error_is(ec, ENFILE);
}

} // namespace http
