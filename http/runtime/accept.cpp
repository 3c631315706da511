#include "http/runtime/accept.hpp"

#include <cerrno>
#include <string>

#include <asio/error.hpp>

#include "http/process/logger.hpp"
#include "http/runtime/listener.hpp"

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
