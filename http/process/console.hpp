// The process's standard output and standard error, shared by every connection's task.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

// Writes `bytes` to standard output in one write under the output's lock, so that lines written
// at the same time never mix. Nothing is buffered; a failed write is ignored.
void write_stdout(std::string_view bytes);

// The same for standard error.
void write_stderr(std::string_view bytes);

// While one exists on a thread, write_stdout only collects the thread's lines; they are written
// when the outermost batch ends, or by flush_stdout_batch(), in one write under the output's
// lock. Each line is still whole, and lines keep their order. A thread serving many connections
// at once thus writes their lines once per round instead of once per request, and two threads
// logging at full speed do not hand the lock back and forth. A batch is written early once it
// holds stdout_batch_limit bytes, so that a huge round cannot hold replies back for long.
class StdoutBatch {
public:
  StdoutBatch();
  ~StdoutBatch();
  StdoutBatch(const StdoutBatch &) = delete;
  StdoutBatch &operator=(const StdoutBatch &) = delete;
};

inline constexpr std::size_t stdout_batch_limit = 64 * 1024;

// Writes the lines the calling thread has collected so far.
void flush_stdout_batch();

} // namespace http
