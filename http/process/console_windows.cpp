// The standard streams on Windows: each line written under its stream's lock, one _write per try,
// and a console window gets a line as UTF-16 text, since it reads bytes in its own code page.
#include "http/process/console.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>

#include <io.h>
#include <windows.h>

#include "http/process/utf16.hpp"

namespace http {
namespace {

// The console window a stream shows in, or null when the stream is a file, a pipe or missing.
HANDLE console_of(int fd) {
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode))
    return nullptr;
  return handle;
}

long write_once(int fd, std::string_view bytes) {
  return ::_write(fd, bytes.data(),
                  static_cast<unsigned>(std::min<std::size_t>(bytes.size(), INT_MAX)));
}

// A console reads bytes in its own code page (an OEM one, not UTF-8), so a line's UTF-8 would
// show garbled there: it gets the line as UTF-16, in one WriteConsoleW call. A file or a pipe
// gets the bytes as they are. Which one a stream is, is decided by its first line and kept: the
// console a process starts with stays its own.
bool write_to_console(int fd, std::string_view bytes) {
  static const HANDLE stdout_console = console_of(1);
  static const HANDLE stderr_console = console_of(2);
  HANDLE console = fd == 1 ? stdout_console : stderr_console;
  if (console == nullptr)
    return false;
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  std::u16string text = utf8_to_utf16(bytes);
  const auto *units = reinterpret_cast<const wchar_t *>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    auto count = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    if (!::WriteConsoleW(console, units, count, &written, nullptr) || written == 0)
      return true;
    units += written;
    left -= written;
  }
  return true;
}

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

} // namespace

// The lock is held for the line's write only: a thread that holds it across its other work (a
// batch of pipelined requests, say) leaves the other threads with nothing to do but wait, and a
// thread that sleeps on a lock on a busy machine waits for the CPU again after it is released.
void write_stdout(std::string_view bytes) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  write_all(1, bytes);
}

void write_stderr(std::string_view bytes) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  write_all(2, bytes);
}

} // namespace http
