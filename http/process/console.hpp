// The process's standard output and standard error, shared by every connection's task.
#pragma once

#include <string_view>

namespace http {

// Writes `bytes` to standard output in one write under the output's lock, so that lines written
// at the same time never mix. Nothing is buffered; a failed write is ignored. On Windows, when
// the output is a console window, the UTF-8 bytes go to it as UTF-16 text (one WriteConsoleW,
// ill-formed bytes shown as U+FFFD), so that the console shows the characters they encode; a
// file or a pipe gets the bytes unchanged.
void write_stdout(std::string_view bytes);

// The same for standard error.
void write_stderr(std::string_view bytes);

} // namespace http
