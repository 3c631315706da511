#include "http/console.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>

#include <unistd.h>

namespace http {
namespace {

// A closed client connection or a standard output whose reader has gone must not end the process
// (the write fails with EPIPE instead, and is ignored). Set before main runs, so that even the
// start-up line is covered.
const bool sigpipe_ignored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::mutex stdout_lock;

} // namespace

void write_stdout(std::string_view bytes) {
  std::lock_guard lock(stdout_lock);
  // One write() takes the whole line unless interrupted or short of room (a pipe); the rest then
  // follows while the lock is still held, so the line stays whole.
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace http
