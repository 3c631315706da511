// The program on a terminal, and the Windows program in a console window: what the window shows
// of its lines, and the key that ends it. Started on a pseudo-terminal, a program under Wine gets
// a console that shows on that terminal, its text written out in the terminal's UTF-8, with
// Ctrl+C typed there reaching the program as a console event; a Linux program writes the
// terminal its bytes, and Ctrl+C reaches it as SIGINT.
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): kill() and sigaction() are POSIX's
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

bool port_open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

// The program under test on a terminal of its own (a pseudo-terminal whose other end the test
// reads and types into), started on construction and, unless it has ended, killed on destruction.
class Terminal {
public:
  // `env`: "NAME=value" entries added to the program's environment.
  explicit Terminal(std::vector<std::string> env = {}) {
    std::vector<std::string> command = server_command();
    std::vector<char *> argv;
    for (auto &word : command)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = ::forkpty(&terminal_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // A UTF-8 terminal, as a desktop's is, whatever the locale the tests run in (a bare machine
      // may have none set): Wine writes a console's text out in the terminal's character set, and
      // in plain ASCII it would show "/cafe/?" for "/café/€".
      ::setenv("LC_ALL", "C.UTF-8", 1);
      for (auto &entry : env)
        ::putenv(entry.data());
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }

  ~Terminal() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL); // the program leads a session and process group of its own
      ::waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0)
      ::close(terminal_);
    // The next test needs the port: Wine's server closes a killed process's sockets a moment
    // after it has gone.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (port_open() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }

  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;

  bool started() const { return pid_ > 0 && terminal_ >= 0; }

  // Waits until the terminal has shown `text`; true if it has. With an empty `text`, reads
  // until the program has closed the terminal, or for the whole timeout.
  bool wait_shown(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.empty() || shown_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{terminal_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
        return false;
      char bytes[4096];
      ssize_t n = ::read(terminal_, bytes, sizeof bytes);
      if (n <= 0)
        return false; // the program has ended and closed the terminal
      shown_.append(bytes, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything the terminal has shown so far.
  const std::string &shown() const { return shown_; }

  void type(std::string_view keys) {
    ASSERT_EQ(::write(terminal_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // The program's wait status once it has ended, else nullopt.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline)
        return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Waits until the program accepts connections on port 8080.
  bool wait_ready() {
    if (!wait_shown("Server starting on port 8080...", 20s))
      return false;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!port_open()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

private:
  int pid_ = -1;
  int terminal_ = -1;
  std::string shown_;
};

// The console shows the characters a path's UTF-8 encodes, and U+FFFD for each byte that encodes
// none, where the bytes written as they are would show in the console's code page (an OEM one):
// "/caf├⌐/Γé¼". The same program's log in a file keeps the bytes (EchoPath). A Linux program
// writes a terminal the same bytes as a file: the terminal shows them as they are.
TEST(ConsoleWindow, ShowsTheLoggedPathAsText) {
  Terminal terminal;
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.wait_ready()) << "shown: " << terminal.shown();
  EXPECT_EQ(fetch(get("/caf%C3%A9/%E2%82%AC")).body, "You requested the path: /café/€\n");
  EXPECT_TRUE(terminal.wait_shown("Received request for path: /café/€\r"))
      << "shown: " << terminal.shown();
  EXPECT_EQ(fetch(get("/bad%C3(/%FF%E2%82")).body,
            "You requested the path: /bad\xC3(/\xFF\xE2\x82\n");
  auto shown = windows_program() ? "Received request for path: /bad\uFFFD(/\uFFFD\uFFFD\r"
                                 : "Received request for path: /bad\xC3(/\xFF\xE2\x82\r";
  EXPECT_TRUE(terminal.wait_shown(shown)) << "shown: " << terminal.shown();
}

// Ctrl+C typed in the console window ends the program at once, with status 0, as SIGINT ends the
// Linux one. Wine's own handling of the event, for a program without a handler, also ends it
// with status 0 (Windows's would give STATUS_CONTROL_C_EXIT): that it was not needed shows in the
// console, where Wine says so when asked to (WINEDEBUG=-all,fixme+console). (Wine passes on no
// Ctrl+Break from a terminal, and a terminal that goes away ends the program with SIGHUP rather
// than a console close event: neither can be shown here.) On Linux the terminal sends SIGINT.
TEST(ConsoleWindow, CtrlCEndsTheProgramWithStatus0) {
  Terminal terminal({"WINEDEBUG=-all,fixme+console"});
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.wait_ready()) << "shown: " << terminal.shown();
  Client c;
  c.send(get("/"));
  c.read_response();
  terminal.type("\x03");
  auto status = terminal.wait_exit(2s);
  ASSERT_TRUE(status) << "still running two seconds after Ctrl+C; shown: " << terminal.shown();
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(c.closed());
  terminal.wait_shown("", 1s);
  EXPECT_EQ(terminal.shown().find("default_ctrl_handler"), std::string::npos)
      << "ended by Wine's handler, not the program's: " << terminal.shown();
}

} // namespace
} // namespace e2e
