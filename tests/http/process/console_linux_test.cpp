// Lines written from several threads at once to each kind of output (a file, a pipe, a Unix
// stream socket, a terminal) arrive whole and in each thread's order: short lines, lines of
// exactly PIPE_BUF bytes, and lines far longer, which a pipe or a socket takes in pieces. A
// non-blocking output read slowly still gets every line whole; a line the output takes only part
// of is continued, and one it will not take the rest of is ended before the next line. Linux
// only: the cases use its pipes, sockets, terminals and file size limit, and replace its write(2).
#include "http/process/console_linux.hpp"

#include <climits>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using http::LineOutput;

// While `fd` is set, each write to it takes at most `room` bytes, and fails with ENOSPC (having
// taken nothing) once `room` is spent; with `halve`, each takes only half of what it is given,
// as a pipe with little room does. This binary's write stands in for the C library's: what it
// lets through goes to the system as it is.
struct Fault {
  int fd = -1;
  std::size_t room = 0;
  bool halve = false;
  int writes = 0;
};
Fault fault;

constexpr int writers = 4;
constexpr int lines_each = 60;

// Line `i` of writer `w`: its writer and number, then one letter of its own to a length of 40
// bytes, PIPE_BUF bytes (every tenth line, counting from 5) or 64 KiB + 1 (every tenth from 0).
// A line cut by another writer's bytes shows as a letter that is not its own, or as a wrong
// length.
std::string line_of(int w, int i) {
  std::string head = std::to_string(w) + " " + std::to_string(i) + " ";
  std::size_t size = i % 10 == 0 ? 64 * 1024 + 1 : i % 10 == 5 ? PIPE_BUF : 40;
  static_assert(64 * 1024 + 1 > 8 * PIPE_BUF);
  return head + std::string(size - head.size() - 1, static_cast<char>('a' + w)) + "\n";
}

void write_from_threads(LineOutput &output) {
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([w, &output] {
      for (int i = 0; i < lines_each; ++i)
        output.write(line_of(w, i));
    });
  for (auto &t : threads)
    t.join();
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

// An output of one kind, whose reader (for a pipe, a socket or a terminal) takes what arrives as
// it arrives, so that the output fills and empties under the writers: a long line is then
// written in several pieces, between which another writer's could get in. `pause` slows the
// reader down after each read.
class Output {
public:
  enum Kind { file, pipe, socket, terminal };

  explicit Output(Kind kind, bool non_blocking = false,
                  std::chrono::microseconds pause = std::chrono::microseconds(0))
      : kind_(kind) {
    int ends[2] = {-1, -1};
    switch (kind) {
    case file: {
      char name[] = "/tmp/console_test.XXXXXX";
      write_fd_ = ::mkstemp(name);
      ::unlink(name);
      if (non_blocking)
        ::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
      return;
    }
    case pipe:
      EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      break;
    case socket:
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      std::swap(ends[0], ends[1]);
      break;
    case terminal: {
      // Raw, so that the terminal passes each byte as it is (no line feed becomes CR LF).
      EXPECT_EQ(::openpty(&ends[0], &ends[1], nullptr, nullptr, nullptr), 0);
      termios raw{};
      ::tcgetattr(ends[1], &raw);
      ::cfmakeraw(&raw);
      ::tcsetattr(ends[1], TCSANOW, &raw);
      break;
    }
    }
    read_fd_ = ends[0];
    write_fd_ = ends[1];
    if (non_blocking)
      ::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this, pause] {
      char buf[4096];
      for (ssize_t n = 0; (n = ::read(read_fd_, buf, sizeof buf)) > 0;) {
        got_.append(buf, static_cast<std::size_t>(n));
        if (pause.count() > 0)
          std::this_thread::sleep_for(pause);
      }
    });
  }

  ~Output() {
    if (write_fd_ >= 0)
      ::close(write_fd_);
    if (reader_.joinable())
      reader_.join();
    if (read_fd_ >= 0)
      ::close(read_fd_);
  }

  int fd() const { return write_fd_; }

  // Everything written, once the writers are done.
  std::string received() {
    if (kind_ == file) {
      std::string out;
      char buf[65536];
      ::lseek(write_fd_, 0, SEEK_SET);
      for (ssize_t n = 0; (n = ::read(write_fd_, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
      return out;
    }
    // The reader sees the end when the last writing end closes (a terminal: once what was
    // written before is read).
    ::close(write_fd_);
    write_fd_ = -1;
    reader_.join();
    return got_;
  }

private:
  Kind kind_;
  int write_fd_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  std::string got_;
};

const char *kind_name(Output::Kind kind) {
  switch (kind) {
  case Output::file:
    return "File";
  case Output::pipe:
    return "Pipe";
  case Output::socket:
    return "Socket";
  case Output::terminal:
    return "Terminal";
  }
  return "?";
}

// What each kind of output is taken for: the longest line it keeps whole by itself.
TEST(LineOutput, TellsEachKindOfOutputByWhatItKeepsWhole) {
  for (auto [kind, expected] :
       {std::pair{Output::file, LineOutput::any_size},
        std::pair{Output::pipe, std::size_t{PIPE_BUF}}, std::pair{Output::socket, std::size_t{0}},
        std::pair{Output::terminal, LineOutput::any_size}}) {
    Output output(kind);
    EXPECT_EQ(LineOutput(output.fd()).whole_up_to(), expected) << kind_name(kind);
  }
  // A non-blocking one would take part of a long line and return, as a pipe would.
  for (auto [kind, expected] : {std::pair{Output::file, LineOutput::any_size},
                                std::pair{Output::pipe, std::size_t{PIPE_BUF}},
                                std::pair{Output::terminal, std::size_t{0}}}) {
    Output output(kind, true);
    EXPECT_EQ(LineOutput(output.fd()).whole_up_to(), expected)
        << "non-blocking " << kind_name(kind);
  }
  // /dev/null keeps everything; another character device that is not a terminal, nothing.
  for (auto [path, expected] :
       {std::pair{"/dev/null", LineOutput::any_size}, std::pair{"/dev/zero", std::size_t{0}}}) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(LineOutput(fd).whole_up_to(), expected) << path;
    ::close(fd);
  }
  EXPECT_EQ(LineOutput(-1).whole_up_to(), 0U) << "a closed descriptor";
}

class LinesFromSeveralThreads : public testing::TestWithParam<Output::Kind> {};

TEST_P(LinesFromSeveralThreads, ArriveWhole) {
  Output output(GetParam());
  LineOutput lines(output.fd());
  write_from_threads(lines);
  expect_whole_lines(output.received());
}

// Non-blocking, with a reader that takes its time: the output is often full, a write then takes
// part of a line or nothing, and the writer waits for room before it goes on.
TEST_P(LinesFromSeveralThreads, ArriveWholeThroughANonBlockingOutputReadSlowly) {
  Output output(GetParam(), true, std::chrono::microseconds(50));
  LineOutput lines(output.fd());
  write_from_threads(lines);
  expect_whole_lines(output.received());
}

INSTANTIATE_TEST_SUITE_P(Kinds, LinesFromSeveralThreads,
                         testing::Values(Output::file, Output::pipe, Output::socket,
                                         Output::terminal),
                         [](const auto &info) { return std::string(kind_name(info.param)); });

// A line the output takes in pieces (here each write takes half of what it is given) is
// continued to its end, whether it went without the lock (a file, a short line to a pipe) or
// under it (a long line to a pipe, any line to a socket).
TEST(LineOutput, ALineTakenInPiecesIsContinuedToItsEnd) {
  const std::string short_line = "Received request for path: /" + std::string(1000, 'x') + "\n";
  const std::string long_line = "Received request for path: /" + std::string(70000, 'y') + "\n";
  for (auto kind : {Output::file, Output::pipe, Output::socket}) {
    for (const std::string *line : {&short_line, &long_line}) {
      Output output(kind);
      LineOutput lines(output.fd());
      fault = {output.fd(), ~std::size_t{0}, true, 0};
      lines.write(*line);
      lines.write("next\n");
      fault = {};
      EXPECT_EQ(output.received(), *line + "next\n") << kind_name(kind) << ", " << line->size();
    }
  }
}

// The output fails inside a line (its room runs out, as a full disk's does) and takes more later:
// the cut line is ended with a line feed before the next line, whichever way the line went. A
// line written while the output takes nothing at all is lost whole, and leaves the cut line
// still to be ended.
TEST(LineOutput, ALineCutByAFailureIsEndedBeforeTheNext) {
  const std::string first = "Received request for path: /first\n";
  const std::string cut = "Received request for path: /" + std::string(9000, 'c') + "\n";
  const std::string lost = "Received request for path: /lost\n";
  const std::string next = "Received request for path: /next\n";
  for (auto kind : {Output::file, Output::pipe, Output::socket}) {
    Output output(kind);
    LineOutput lines(output.fd());
    lines.write(first);
    fault = {output.fd(), 5000, false, 0};
    lines.write(cut);
    lines.write(lost);
    fault.room = ~std::size_t{0};
    lines.write(next);
    fault = {};
    EXPECT_EQ(output.received(), first + cut.substr(0, 5000) + "\n" + next) << kind_name(kind);
  }
}

// The same through the kernel itself: a file size limit that a line crosses. The write takes the
// bytes up to the limit, the rest fails (EFBIG; SIGXFSZ ignored, as it must be to see that), and
// once the limit is raised the next line starts on a line of its own.
TEST(LineOutput, ALineCutByTheFileSizeLimitIsEndedBeforeTheNext) {
  Output output(Output::file);
  LineOutput lines(output.fd());
  const std::string first = "Received request for path: /first\n";
  const std::string cut = "Received request for path: /" + std::string(200, 'c') + "\n";
  const std::string next = "Received request for path: /next\n";
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  lines.write(first);
  rlimit limit = old_limit;
  limit.rlim_cur = first.size() + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  lines.write(cut);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, old_handler);
  lines.write(next);
  EXPECT_EQ(output.received(), first + cut.substr(0, 100) + "\n" + next);
}

} // namespace

extern "C" ssize_t write(int fd, const void *bytes, std::size_t size) {
  if (fd == fault.fd && size > 0) {
    if (fault.room == 0) {
      errno = ENOSPC;
      return -1;
    }
    if (fault.halve && size > 1)
      size = (size + 1) / 2;
    size = std::min(size, fault.room);
    if (fault.room != ~std::size_t{0})
      fault.room -= size;
    ++fault.writes;
  }
  return ::syscall(SYS_write, fd, bytes, size);
}
