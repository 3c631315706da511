// Starting the server under test, watching what it holds, and ending it.
#include "e2e/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): kill() and sigaction() are POSIX's
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness_detail.hpp"
#include "http/process/cpus.hpp"

namespace e2e {

std::vector<std::string> server_command() {
  std::vector<std::string> words;
  if (const char *cmd = std::getenv("PATH_ECHO_CMD")) {
    std::istringstream in(cmd);
    for (std::string w; in >> w;)
      words.push_back(w);
  }
  if (words.empty()) {
    const char *bin = std::getenv("PATH_ECHO_BIN");
    words.emplace_back(bin ? bin : PATH_ECHO_DEFAULT_BIN);
  }
  return words;
}

bool windows_program() {
  static const bool windows = [] {
    auto cmd = server_command();
    auto &program = cmd.back();
    return program.size() >= 4 && program.compare(program.size() - 4, 4, ".exe") == 0;
  }();
  return windows;
}

Server::Server(ServerOptions options) {
  if (windows_program())
    wine_earlier_sockets_ = wine_servers_sockets();
  std::vector<std::string> command = server_command();
  if (options.as_pid1)
    command.insert(command.begin(), {"unshare", "--pid", "--fork", "--kill-child"});
  std::vector<char *> argv;
  for (auto &word : command)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  char dir_template[] = "/tmp/path-echo-e2e-XXXXXX";
  dir_ = ::mkdtemp(dir_template);
  int out_fd = -1;
  if (options.stdout_to_pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    stdout_pipe_ = fds[0];
    out_fd = fds[1];
  } else {
    out_fd = options.stdout_discarded
                 ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                 : ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  int err_fd = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The affinity, made before the fork: in the child, only system calls.
  std::size_t cpus_size = 0;
  std::unique_ptr<cpu_set_t, void (*)(cpu_set_t *)> cpus(nullptr,
                                                         [](cpu_set_t *s) { CPU_FREE(s); });
  if (!options.cpus.empty()) {
    int count = *std::max_element(options.cpus.begin(), options.cpus.end()) + 1;
    cpus.reset(CPU_ALLOC(count));
    cpus_size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(cpus_size, cpus.get());
    for (int cpu : options.cpus)
      CPU_SET_S(static_cast<std::size_t>(cpu), cpus_size, cpus.get());
  }

  pid_ = ::fork();
  if (pid_ == 0) {
    // A process group of its own, so that whatever the server starts ends with it.
    ::setpgid(0, 0);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    // Nothing else of the test's: a lock held around the tests (flock) must not outlive them in
    // whatever the server starts, such as Wine's own processes.
    ::close_range(STDERR_FILENO + 1, ~0u, 0);
    ::signal(SIGPIPE, SIG_DFL);
    // A limit that cannot be set ends the start (status 126), its reason on standard error.
    auto refused = [](const char *what) {
      ::dprintf(STDERR_FILENO, "harness: %s: %s\n", what, std::strerror(errno));
      ::_exit(126);
    };
    if (options.max_open_files) {
      rlimit rl{*options.max_open_files,
                options.max_open_files_hard.value_or(*options.max_open_files)};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
        refused("setrlimit(RLIMIT_NOFILE)");
    }
    if (cpus && ::sched_setaffinity(0, cpus_size, cpus.get()) != 0)
      refused("sched_setaffinity");
    for (auto &entry : options.env)
      ::putenv(entry.data());
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_); // also here: the child may not have run yet when the destructor does
  pgid_ = pid_;
  signal_pid_ = pid_;
  ::close(out_fd);
  ::close(err_fd);
  if (!options.wait_ready)
    return;
  try {
    wait_ready();
    if (options.as_pid1) {
      // unshare forks the server; its pid (outside the namespace) is unshare's only child.
      auto children = read_file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                                "/children");
      signal_pid_ = std::atoi(children.c_str());
    }
    confirm_listening();
  } catch (...) {
    end_process(); // no destructor runs for an object whose constructor failed
    throw;
  }
  if (windows_program()) {
    windows_baseline();
    return;
  }
  // A probe that ends with end of input, and waits for the server to close it: once it has,
  // the server has accepted a connection, so every one of its threads has started.
  probe("");
  // Everything the server holds now but connections (the probe's may still linger) is its own
  // for good: its listener, pollers, timers, standard streams.
  program_pid_ = signal_pid_;
  baseline_fds_ = proc::fd_count(signal_pid_) - static_cast<int>(connection_fds().size());
}

void Server::probe(std::string_view request) {
  int fd = connect_to("127.0.0.1", 8080);
  if (fd < 0)
    return;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  pollfd p{fd, POLLIN, 0};
  char buf[512];
  while (::poll(&p, 1, 2000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

void Server::wait_ready() {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connect_to("127.0.0.1", 8080);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    if (reap()) {
      throw std::runtime_error("path-echo exited at start: " + err() +
                               "port 8080: " + port_holders());
    }
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("path-echo did not start listening on 8080");
}

// Port 8080 answered. Whoever holds it could be another program (the server then exits with the
// bind error): its own socket must be among the server's descriptors. A Windows program's
// sockets are Wine's server's, so only its being alive can be checked.
void Server::confirm_listening() {
  if (windows_program()) {
    if (reap())
      throw std::runtime_error("path-echo exited at start: " + err());
    listened_ = true;
    return;
  }
  auto exe = [](const std::string &pid) {
    char target[4096];
    ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target);
    return std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    // Until it has started the program, the child holds copies of this process's descriptors.
    bool started = exe(std::to_string(signal_pid_)) != exe("self");
    auto mine = started ? proc::socket_fds(signal_pid_) : std::map<unsigned long, int>{};
    for (auto inode : listeners())
      if (mine.count(inode)) {
        listened_ = true;
        return;
      }
    if (reap())
      throw std::runtime_error("path-echo exited at start: " + err() +
                               "port 8080: " + port_holders());
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("port 8080 answers, but path-echo (pid " +
                               std::to_string(signal_pid_) +
                               ") does not hold it: " + port_holders());
    std::this_thread::sleep_for(10ms);
  }
}

void Server::end_process() {
  if (pid_ > 0) {
    ::kill(-pgid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (stdout_pipe_ >= 0)
    ::close(stdout_pipe_);
  stdout_pipe_ = -1;
  std::remove((dir_ + "/out").c_str());
  std::remove((dir_ + "/err").c_str());
  ::rmdir(dir_.c_str());
}

std::map<unsigned long, int> Server::connection_fds() const {
  auto fds = !windows_program()     ? proc::socket_fds(signal_pid_)
             : wine_server_pid_ > 0 ? proc::tcp_socket_fds(wine_server_pid_)
                                    : std::map<unsigned long, int>{};
  for (auto inode : listeners())
    fds.erase(inode);
  for (auto inode : wine_earlier_sockets_)
    fds.erase(inode);
  return fds;
}

int Server::connected(const std::map<unsigned long, int> &conns) {
  int n = 0;
  if (!conns.empty())
    for (const auto &s : proc::tcp_sockets())
      n += s.inode != 0 && conns.count(s.inode);
  return n;
}

std::string Server::leftovers(std::chrono::milliseconds timeout) const {
  if (baseline_fds_ < 0 || pid_ <= 0)
    return "";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto conns = connection_fds();
    int fds = proc::fd_count(program_pid_);
    if (fds == 0) // the process has just ended
      return "";
    if (conns.size() <= static_cast<std::size_t>(baseline_sockets_) && fds <= baseline_fds_ &&
        (conns.empty() || connected(conns) == 0))
      return "";
    if (std::chrono::steady_clock::now() >= deadline) {
      std::map<std::string, int> states;
      for (const auto &s : proc::tcp_sockets())
        if (s.inode != 0 && conns.count(s.inode)) {
          ++states[proc::state_name(s.state)];
          conns.erase(s.inode);
        }
      // Reset or closed, yet still open in the server (on Windows, beyond those made ready for
      // the next accepts, which are in no table either).
      if (int closed = static_cast<int>(conns.size()) - baseline_sockets_; closed > 0)
        states[windows_program() ? "ended (closed on both sides, or reset), not closed by it"
                                 : "closed by the kernel (reset)"] += closed;
      std::string what =
          std::string(windows_program() ? "the Wine process running the program holds "
                                        : "the server still holds ") +
          std::to_string(fds) + " descriptors, " + std::to_string(baseline_fds_) +
          " once it listened; connections" +
          (windows_program() ? " (the sockets Wine's server holds for it):" : ":");
      for (auto &[state, n] : states)
        what.append(" ").append(std::to_string(n)).append(" ").append(state);
      if (states.empty())
        what += " none";
      return what + " (after " + std::to_string(timeout.count()) + " ms)";
    }
    std::this_thread::sleep_for(5ms);
  }
}

Server::~Server() {
  if (auto left = leftovers(); !left.empty())
    ADD_FAILURE() << "left behind: " << left;
  if (pid_ > 0) {
    ::kill(-pgid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The next test needs the port. Wine's server closes the sockets of a process that was killed
  // a moment after the process has gone.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (listened_ && port_taken() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (stdout_pipe_ >= 0)
    ::close(stdout_pipe_);
  std::remove((dir_ + "/out").c_str());
  std::remove((dir_ + "/err").c_str());
  ::rmdir(dir_.c_str());
}

std::string Server::out() const {
  return read_file(dir_ + "/out");
}
std::string Server::err() const {
  return read_file(dir_ + "/err");
}

std::string Server::wait_out(std::size_t bytes, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string s = out();
  while (s.size() < bytes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    s = out();
  }
  return s;
}

bool Server::wait_err(std::string_view text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (err().find(text) != std::string::npos)
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::optional<int> Server::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto status = reap())
      return status;
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

std::optional<int> Server::reap() {
  siginfo_t info{};
  if (pid_ <= 0 ||
      ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid_)
    return std::nullopt;
  // Until it is reaped the group keeps its id: end whatever the server started with it.
  ::kill(-pgid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

std::optional<int> Server::stop(int signal, std::chrono::milliseconds timeout) {
  ::kill(signal_pid_, signal);
  return wait_exit(timeout);
}

void Server::close_stdout_pipe() {
  ::close(stdout_pipe_);
  stdout_pipe_ = -1;
}

FileLimit::FileLimit(unsigned long want) {
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  soft_ = now.rlim_cur;
  hard_ = now.rlim_max;
  ok_ = now.rlim_cur >= want || now.rlim_max == RLIM_INFINITY || now.rlim_max >= want;
  if (ok_ && now.rlim_cur < want) {
    rlimit raised{want, now.rlim_max};
    ok_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
}

FileLimit::~FileLimit() {
  rlimit was{soft_, hard_};
  ::setrlimit(RLIMIT_NOFILE, &was);
}

Server *SharedServer::server_ = nullptr;
std::string SharedServer::start_failure_;

// A failure here would be the suite's alone: GoogleTest then reports its tests as skipped, and a
// skipped test passes. The reason is kept for each test to fail with instead.
void SharedServer::SetUpTestSuite() {
  try {
    server_ = new Server;
  } catch (const std::exception &e) {
    start_failure_ = e.what();
  }
}

void SharedServer::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
  start_failure_.clear();
}

void SharedServer::SetUp() {
  if (!server_)
    FAIL() << "the suite's server did not start: " << start_failure_;
  mark_ = server_->out().size();
}

void SharedServer::TearDown() {
  if (!server_)
    return;
  if (auto left = server_->leftovers(); !left.empty())
    ADD_FAILURE() << "left behind: " << left;
}

std::string SharedServer::log() {
  static constexpr std::string_view marker = "Received request for path: /log-marker\n";
  Client c;
  c.send(get("/log-marker"));
  c.read_response();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    std::string out = server_->out();
    if (auto at = out.find(marker, mark_); at != std::string::npos) {
      std::string logged = out.substr(mark_, at - mark_);
      mark_ = at + marker.size();
      return logged;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the marker request was not logged; standard output: " << out.substr(mark_);
      return out.substr(mark_);
    }
    std::this_thread::sleep_for(2ms);
  }
}

} // namespace e2e
