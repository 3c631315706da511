// Which accept failures pass, as Windows (and Wine) report them.
#include "http/runtime/accept.hpp"

#include <asio/error.hpp>

#include <windows.h>

namespace http {
namespace {

bool system_error_is(const std::error_code &ec, int value) {
  return ec.category() == asio::system_category() && ec.value() == value;
}

} // namespace

bool client_gone(const std::error_code &ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted;
}

bool temporary(const std::error_code &ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory ||
         // A client that reset its connection before it was accepted, as Windows (and Wine)
         // report it: the network name deleted, an unexpected network error, or a reset.
         ec == asio::error::connection_reset || system_error_is(ec, ERROR_NETNAME_DELETED) ||
         system_error_is(ec, ERROR_UNEXP_NET_ERR);
}

} // namespace http
