// What each system's file gives the standard streams (console_linux.cpp, console_windows.cpp):
// one write, a console window's own way of taking text, and the standard output's lock. Only
// console.cpp, which holds what both share, uses them.
#pragma once

#include <string_view>

namespace http {

// One write of `bytes` to descriptor `fd`: the count of bytes the system took, which may be fewer
// than given, or -1 with errno set.
long write_once(int fd, std::string_view bytes);

// When `fd` shows in a console window, writes `bytes` to it as the text they encode and returns
// true; else writes nothing and returns false, and the bytes go as they are (a file, a pipe, or
// any stream on Linux, whose terminals take bytes).
bool write_to_console(int fd, std::string_view bytes);

// The standard output's lock, taken for one line's write (a std::lock_guard takes it).
struct StdoutLock {
  static void lock();
  static void unlock();
};

} // namespace http
