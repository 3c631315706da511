// The process's standard output and standard error, shared by every connection's task.
#pragma once

#include <string_view>

namespace http {

// Writes `bytes` to standard output whole, with one write wherever the output takes them at
// once, so that lines written at the same time never mix. Nothing is buffered; a failed write is
// ignored. On Linux no lock is taken where the output keeps a write whole by itself (a file, a
// terminal, a line of up to PIPE_BUF bytes to a pipe), and the output's lock otherwise; a line
// the output cuts short is ended before the next begins (console_linux.hpp). On Windows every
// line takes the output's lock, and when the output is a console window, the UTF-8 bytes go to it
// as UTF-16 text (one WriteConsoleW, ill-formed bytes shown as U+FFFD), so that the console shows
// the characters they encode; a file or a pipe gets the bytes unchanged.
void write_stdout(std::string_view bytes);

// The same for standard error.
void write_stderr(std::string_view bytes);

} // namespace http
