// Lines to standard output leave whole. From several threads at once they arrive whole and in
// each thread's order, whether standard output is a pipe (where the kernel keeps only writes of up
// to PIPE_BUF bytes whole) or a file; short lines and lines far longer than PIPE_BUF alike. A line
// that the system takes in pieces (a pipe with less room than the line, a non-blocking output) is
// continued to its end. Linux only: the cases use its pipes and files, and replace its write(2).
#include "http/process/console.hpp"

#include <climits>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int writers = 4;
constexpr int lines_each = 60;

// Line `i` of writer `w`: its writer and number, then one letter of its own, every tenth line
// 64 KiB + 1 of it and the others 40. A line cut by another writer's bytes shows as a letter
// that is not its own, or as a wrong length.
std::string line_of(int w, int i) {
  std::size_t filler = i % 10 == 0 ? 64 * 1024 + 1 : 40;
  static_assert(64 * 1024 + 1 > 8 * PIPE_BUF);
  return std::to_string(w) + " " + std::to_string(i) + " " +
         std::string(filler, static_cast<char>('a' + w)) + "\n";
}

// Points standard output at `fd` while the writers write, then puts it back.
void write_from_threads(int fd) {
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([w] {
      for (int i = 0; i < lines_each; ++i)
        http::write_stdout(line_of(w, i));
    });
  for (auto &t : threads)
    t.join();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
}

// Every line of every writer, each whole, each writer's in its order.
void expect_whole_lines(const std::string &out) {
  std::map<int, int> next; // writer -> the line number expected next
  std::size_t pos = 0, count = 0;
  while (pos < out.size()) {
    auto end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "output ends inside a line";
    std::string line = out.substr(pos, end + 1 - pos);
    pos = end + 1;
    int w = line[0] - '0';
    ASSERT_TRUE(w >= 0 && w < writers) << "line " << count << " starts with another's bytes";
    int i = next[w]++;
    ASSERT_TRUE(line == line_of(w, i))
        << "line " << count << " (writer " << w << ", line " << i << ") is not whole";
    ++count;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(writers) * lines_each);
}

TEST(Console, LinesFromSeveralThreadsArriveWholeThroughAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string out;
  // The reader takes what arrives as it arrives, so the pipe fills and empties under the
  // writers: a long line is then written in several pieces, between which another writer's
  // could get in.
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      auto n = ::read(p[0], buf, sizeof buf);
      if (n <= 0)
        return;
      out.append(buf, static_cast<std::size_t>(n));
    }
  });
  write_from_threads(p[1]);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  expect_whole_lines(out);
}

TEST(Console, LinesFromSeveralThreadsArriveWholeInAFile) {
  char name[] = "/tmp/console_test.XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  write_from_threads(fd);
  std::string out;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n = 0; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  expect_whole_lines(out);
}

// While set on a thread, each write of it to `short_fd` takes only half of what it is given (at
// least one byte), as a pipe with little room does. This binary's write stands in for the C
// library's: what is not shortened goes to the system as it is.
thread_local int short_fd = -1;
thread_local int short_writes = 0;

TEST(Console, AShortWriteIsContinuedToTheEndOfTheLine) {
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(pipe[1], STDOUT_FILENO);
  const std::string line = "Received request for path: /" + std::string(1000, 'x') + "\n";
  short_fd = STDOUT_FILENO;
  http::write_stdout(line);
  short_fd = -1;
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(pipe[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n = 0; (n = ::read(pipe[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  EXPECT_GT(short_writes, 1);
  EXPECT_EQ(got, line);
}

} // namespace

extern "C" ssize_t write(int fd, const void *bytes, std::size_t size) {
  if (fd == short_fd && size > 1) {
    size = (size + 1) / 2;
    ++short_writes;
  }
  return ::syscall(SYS_write, fd, bytes, size);
}
