// The standard streams on Windows: one _write per try, and a console window gets a line as
// UTF-16 text, since it reads bytes in its own code page.
#include "http/process/console_platform.hpp"

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>

#include <io.h>
#include <windows.h>

#include "http/process/utf16.hpp"

namespace http {
namespace {

std::mutex stdout_mutex;

// The console window a stream shows in, or null when the stream is a file, a pipe or missing.
HANDLE console_of(int fd) {
  auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode))
    return nullptr;
  return handle;
}

} // namespace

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

void StdoutLock::lock() {
  stdout_mutex.lock();
}
void StdoutLock::unlock() {
  stdout_mutex.unlock();
}

} // namespace http
