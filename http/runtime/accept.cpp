#include "http/runtime/accept.hpp"

#include <cerrno>
#include <string>

#include <asio/error.hpp>

#include "http/process/logger.hpp"
#include "http/runtime/listener.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace http {
namespace {

// When memory is short the report may be lost, never the accept loop.
void log_accept_error(const std::error_code &ec, std::string_view then) noexcept {
  try {
    log_line("http: Accept error: " + describe(ec) + "; " + std::string(then));
  } catch (...) {
  }
}

} // namespace

bool client_gone(const std::error_code &ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted
#if defined(EPROTO) && !defined(_WIN32)
         || (ec.category() == asio::system_category() && ec.value() == EPROTO)
#endif
      ;
}

bool temporary(const std::error_code &ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory
#ifdef _WIN32
         // A client that reset its connection before it was accepted, as Windows (and Wine)
         // report it: the network name deleted, an unexpected network error, or a reset.
         || ec == asio::error::connection_reset ||
         (ec.category() == asio::system_category() &&
          (ec.value() == ERROR_NETNAME_DELETED || ec.value() == ERROR_UNEXP_NET_ERR))
#elif defined(ENFILE)
         || (ec.category() == asio::system_category() && ec.value() == ENFILE)
#endif
      ;
}

void log_start_failure() noexcept {
  log_accept_error(asio::error::no_memory, "connection closed");
}

AcceptPause::Clock::time_point AcceptPause::failed(const std::error_code &ec) {
  auto delay = backoff_.after_failure();
  std::string then;
  try {
    then = "retrying in " + short_duration(delay);
  } catch (...) {
  }
  log_accept_error(ec, then);
  return Clock::now() + delay;
}

} // namespace http
