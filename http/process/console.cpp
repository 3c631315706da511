#include "http/process/console.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "http/process/utf16.hpp"
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace http {
namespace {

#ifdef _WIN32
constexpr int stdout_fd = 1;
constexpr int stderr_fd = 2;

long write_some(int fd, std::string_view bytes) {
  return ::_write(fd, bytes.data(),
                  static_cast<unsigned>(std::min<std::size_t>(bytes.size(), INT_MAX)));
}
#else
constexpr int stdout_fd = STDOUT_FILENO;
constexpr int stderr_fd = STDERR_FILENO;

long write_some(int fd, std::string_view bytes) {
  return ::write(fd, bytes.data(), bytes.size());
}
#endif

// One write takes the whole line unless interrupted or short of room (a pipe); the rest then
// follows while the caller still holds the stream's lock, so the line stays whole.
void write_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    long n = write_some(fd, bytes);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

#ifdef _WIN32
// The console window a stream shows in, or null when the stream is a file, a pipe or missing.
HANDLE console_of(int fd) {
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode))
    return nullptr;
  return handle;
}

// A console reads bytes in its own code page (an OEM one, not UTF-8), so a line's UTF-8 would
// show garbled there: it gets the line as UTF-16, in one WriteConsoleW call. A file or a pipe
// gets the bytes as they are. Which one a stream is, is decided by its first line and kept: the
// console a process starts with stays its own.
void write_all(int fd, std::string_view bytes) {
  static const HANDLE stdout_console = console_of(stdout_fd);
  static const HANDLE stderr_console = console_of(stderr_fd);
  HANDLE console = fd == stdout_fd ? stdout_console : stderr_console;
  if (console == nullptr) {
    write_bytes(fd, bytes);
    return;
  }
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  std::u16string text = utf8_to_utf16(bytes);
  const auto *units = reinterpret_cast<const wchar_t *>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    auto count = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    if (!::WriteConsoleW(console, units, count, &written, nullptr) || written == 0)
      return;
    units += written;
    left -= written;
  }
}
#else
void write_all(int fd, std::string_view bytes) {
  write_bytes(fd, bytes);
}
#endif

// The output's lock. Every thread writes a line per request, and a line's write is short, so a
// thread that finds the lock taken spins briefly before it sleeps (glibc's adaptive mutex):
// sleeping and waking would cost two system calls per collision.
class OutputLock {
public:
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
  void lock() {
    pthread_mutex_lock(&mutex_);
  }
  void unlock() {
    pthread_mutex_unlock(&mutex_);
  }

private:
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
  void lock() {
    mutex_.lock();
  }
  void unlock() {
    mutex_.unlock();
  }

private:
  std::mutex mutex_;
#endif
};

OutputLock stdout_lock;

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
