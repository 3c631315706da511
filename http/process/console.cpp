#include "http/process/console.hpp"

#include <cerrno>
#include <mutex>

#include "http/process/console_platform.hpp"

namespace http {
namespace {

// The C runtime's numbers for the standard streams, on both systems.
constexpr int stdout_fd = 1;
constexpr int stderr_fd = 2;

// One write takes the whole line unless interrupted or short of room (a pipe); the rest then
// follows while the caller still holds the stream's lock, so the line stays whole.
void write_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    long n = write_once(fd, bytes);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_all(int fd, std::string_view bytes) {
  if (!write_to_console(fd, bytes))
    write_bytes(fd, bytes);
}

StdoutLock stdout_lock;

} // namespace

// The lock is held for the line's write only: a thread that holds it across its other work (a
// batch of pipelined requests, say) leaves the other threads with nothing to do but wait, and a
// thread that sleeps on a lock on a busy machine waits for the CPU again after it is released.
void write_stdout(std::string_view bytes) {
  std::lock_guard lock(stdout_lock);
  write_all(stdout_fd, bytes);
}

void write_stderr(std::string_view bytes) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  write_all(stderr_fd, bytes);
}

} // namespace http
