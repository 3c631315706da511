/*
 * Turns accept failures into log lines, and a temporary one also into a time to retry: failed()
 * lengthens the pause, words it with short_duration() and logs both.
 */
#include "http/runtime/accept.hpp"

#include <cerrno>
#include <string>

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

std::string short_duration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000)
    return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (auto frac = ms % 1000) {
    // The added 1000 keeps leading zeros: for 1050 ms, frac is 50, "1050" loses its first digit,
    // and "050" is trimmed to "05", giving "1.05s".
    auto digits = std::to_string(1000 + frac).substr(1);
    // Ends before the string is empty, since frac is not 0.
    while (digits.back() == '0')
      digits.pop_back();
    s += "." + digits;
  }
  return s + "s";
}

void log_start_failure() noexcept {
  log_accept_error(out_of_memory(), "connection closed");
}

AcceptBackoff::Clock::time_point AcceptBackoff::failed(const std::error_code &ec) {
  auto delay = after_failure();
  std::string then;
  // If memory runs out here, `then` stays empty and the pause still applies.
  try {
    then = "retrying in " + short_duration(delay);
  } catch (...) {
  }
  log_accept_error(ec, then);
  return Clock::now() + delay;
}

} // namespace http
