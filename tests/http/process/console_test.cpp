// A line that the system takes in pieces (a pipe with less room than the line, a non-blocking
// output) still leaves whole: the rest follows under the lock.
#ifndef _WIN32
#include "http/process/console.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// While set on a thread, each write of it to `short_fd` takes only half of what it is given (at
// least one byte), as a pipe with little room does. This binary's write stands in for the C
// library's: what is not shortened goes to the system as it is.
thread_local int short_fd = -1;
thread_local int short_writes = 0;

} // namespace

extern "C" ssize_t write(int fd, const void *bytes, std::size_t size) {
  if (fd == short_fd && size > 1) {
    size = (size + 1) / 2;
    ++short_writes;
  }
  return ::syscall(SYS_write, fd, bytes, size);
}

namespace http {
namespace {

TEST(Console, AShortWriteIsContinuedToTheEndOfTheLine) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe[1], STDOUT_FILENO);
  const std::string line = "Received request for path: /" + std::string(1000, 'x') + "\n";
  short_fd = STDOUT_FILENO;
  write_stdout(line);
  short_fd = -1;
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(pipe[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  EXPECT_GT(short_writes, 1);
  EXPECT_EQ(got, line);
}

} // namespace
} // namespace http
#endif
