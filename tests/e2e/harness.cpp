#include "e2e/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): kill() and sigaction() are POSIX's
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "http/process/cpus.hpp"
#include "tests/support/responses.hpp"

namespace e2e {
namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int connect_to(const char *host, unsigned short port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = std::strchr(host, ':') ? AF_INET6 : AF_INET;
  if (family == AF_INET6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host, &a->sin_addr);
    len = sizeof *a;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  // Each send goes out at once: a request sent in pieces reaches the server in pieces.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// True while something accepts connections on port 8080.
bool port_taken() {
  int fd = connect_to("127.0.0.1", 8080);
  if (fd < 0)
    return false;
  ::close(fd);
  return true;
}

std::vector<std::string> fd_links(int pid) {
  std::vector<std::string> links;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = ::opendir(dir.c_str());
  if (!d)
    return links;
  while (dirent *e = ::readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    char target[256];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    links.push_back(std::string(e->d_name) + " " +
                    std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  ::closedir(d);
  return links;
}

// The inodes of the sockets listening on port 8080.
std::vector<unsigned long> listeners() {
  std::vector<unsigned long> found;
  for (const auto &s : proc::tcp_sockets())
    if (s.local_port == 8080 && s.state == 10 && s.inode != 0)
      found.push_back(s.inode);
  return found;
}

// Every process, by pid.
std::vector<int> processes() {
  std::vector<int> pids;
  DIR *d = ::opendir("/proc");
  while (dirent *e = d ? ::readdir(d) : nullptr)
    if (int pid = std::atoi(e->d_name); pid > 0)
      pids.push_back(pid);
  if (d)
    ::closedir(d);
  return pids;
}

// The processes holding a descriptor of any of these sockets.
std::vector<int> holders(const std::vector<unsigned long> &sockets) {
  std::vector<int> found;
  for (int pid : processes())
    for (auto [inode, fd] : proc::socket_fds(pid))
      if (std::find(sockets.begin(), sockets.end(), inode) != sockets.end()) {
        found.push_back(pid);
        break;
      }
  return found;
}

// Who holds the sockets listening on port 8080: "pid 123 (name)", from every process's
// descriptors.
std::string port_holders() {
  auto wanted = listeners();
  if (wanted.empty())
    return "nothing listens on it now";
  std::string found;
  for (int pid : holders(wanted)) {
    auto name = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n')
      name.pop_back();
    found += (found.empty() ? "" : ", ") + ("pid " + std::to_string(pid) + " (" + name + ")");
  }
  return found.empty() ? "held by a process not visible here" : "held by " + found;
}

// Whether a process is a Wine server (named wineserver, or wineserver64).
bool wine_server(int pid) {
  return read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("wineserver");
}

// The TCP sockets that Wine's servers hold now.
std::set<unsigned long> wine_servers_sockets() {
  std::set<unsigned long> found;
  for (int pid : processes())
    if (wine_server(pid))
      for (auto [inode, fd] : proc::tcp_socket_fds(pid))
        found.insert(inode);
  return found;
}

// The process of this group that runs a Windows program: the one whose command line begins with
// the name of a .exe (Wine's loader puts it there); -1 if none does.
int wine_process(int pgid) {
  for (int pid : processes()) {
    if (::getpgid(pid) != pgid)
      continue;
    auto cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    auto program = cmdline.substr(0, cmdline.find('\0'));
    program.erase(program.find_last_not_of(' ') + 1);
    if (program.ends_with(".exe"))
      return pid;
  }
  return -1;
}

} // namespace

namespace proc {

std::vector<TcpSocket> tcp_sockets() {
  std::vector<TcpSocket> all;
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(read_file(table));
    std::string line;
    std::getline(in, line); // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout;
      TcpSocket s;
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> s.inode))
        continue;
      s.local_port =
          static_cast<unsigned>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
      s.remote_port =
          static_cast<unsigned>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
      s.state = static_cast<int>(std::stoul(state, nullptr, 16));
      all.push_back(s);
    }
  }
  return all;
}

std::map<unsigned long, int> socket_fds(int pid) {
  std::map<unsigned long, int> found;
  for (const auto &link : fd_links(pid)) {
    auto at = link.find(" socket:[");
    if (at != std::string::npos)
      found[std::stoul(link.substr(at + 9))] = std::atoi(link.c_str());
  }
  return found;
}

std::map<unsigned long, int> tcp_socket_fds(int pid) {
  std::map<unsigned long, int> found;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  for (auto [inode, fd] : socket_fds(pid)) {
    // The socket layer names each socket's protocol: "TCP", "TCPv6", "UNIX-STREAM"...
    char name[32] = {};
    ssize_t n = ::getxattr((dir + std::to_string(fd)).c_str(), "system.sockprotoname", name,
                           sizeof name - 1);
    if (n > 0 && std::string_view(name).starts_with("TCP"))
      found[inode] = fd;
  }
  return found;
}

int fd_count(int pid) {
  return static_cast<int>(fd_links(pid).size());
}

std::vector<std::vector<int>> epoll_sets(int pid) {
  std::vector<std::vector<int>> sets;
  for (const auto &link : fd_links(pid)) {
    if (link.find(" anon_inode:[eventpoll]") == std::string::npos)
      continue;
    std::istringstream info(
        read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + link.substr(0, link.find(' '))));
    auto &set = sets.emplace_back();
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("tfd:"))
        set.push_back(std::atoi(line.c_str() + 4));
  }
  return sets;
}

long rss_kib(int pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:"))
      return std::stol(line.substr(6));
  return -1;
}

long settled_rss_kib(int pid) {
  long last = -1;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    long now = rss_kib(pid);
    if (now == last)
      break;
    last = now;
  }
  return last;
}

const char *state_name(int state) {
  static const char *const names[] = {"?",          "ESTABLISHED", "SYN-SENT",  "SYN-RECV",
                                      "FIN-WAIT-1", "FIN-WAIT-2",  "TIME-WAIT", "CLOSE",
                                      "CLOSE-WAIT", "LAST-ACK",    "LISTEN",    "CLOSING"};
  return state >= 0 && state < 12 ? names[state] : "?";
}

} // namespace proc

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

// What Wine shows of a Windows program, as measured under Wine 8 (Debian 12):
// - The Wine process running it (the `wine` launcher, which becomes the program's process) holds
//   no socket: Wine's server does every socket operation for its clients, and its clients keep
//   no Unix descriptor of a socket, not even while a connection is open. The process's own
//   descriptors are Wine's: pipes to Wine's server for each thread (4 descriptors a thread),
//   the files it has open. They show threads and files left behind, so they are compared with
//   their count once it listened, as a native server's are.
// - Wine's server (one per prefix, shared by every Wine process in it) holds one Unix socket per
//   Windows socket, from its creation to the closing of its last handle: the listener, every
//   connection, and the sockets made ready for the next accepts (AcceptEx takes a socket made
//   beforehand), which are in none of the kernel's tables. Its TCP sockets are the program's
//   own, as nothing else in the prefix uses TCP; a connection the program has shut but still
//   drains, or one reset by the client that it has not closed, is still among them. Not those
//   it held before the program started, though: a connection of a program killed a moment after
//   it closed, on a console, was seen held there (in CLOSE-WAIT) for minutes after no Windows
//   process was left.
// - The kernel's table of TCP connections names each socket's state (CLOSE-WAIT...), but not
//   what was reset and is still open, nor who holds a socket: it only says what the counts mean.
void Server::windows_baseline() {
  auto found = holders(listeners());
  int program = wine_process(pgid_);
  if (found.size() != 1 || !wine_server(found.front()) || program < 0) {
    std::printf("[ note     ] no check of what this server left behind: %s\n",
                program < 0 ? "no process of its group names a .exe"
                            : "its listener is not held by one Wine server alone");
    return;
  }
  wine_server_pid_ = found.front();
  program_pid_ = program;
  // The counts once two readings in a row agree, and no socket is still connected: a connection
  // the client has seen closed may end a moment later.
  auto settled = [this] {
    auto deadline = std::chrono::steady_clock::now() + 2s;
    std::pair<int, int> last{-1, -1};
    for (bool same = false; !same && std::chrono::steady_clock::now() < deadline;) {
      auto conns = connection_fds();
      std::pair now{static_cast<int>(conns.size()), proc::fd_count(program_pid_)};
      same = now == last && connected(conns) == 0;
      last = now;
      if (!same)
        std::this_thread::sleep_for(5ms);
    }
    return last;
  };
  // The sockets before the probes below, so that any of theirs left open shows as left behind:
  // with wait_ready()'s connection ended, the program holds only those ready for its accepts.
  baseline_sockets_ = settled().first;
  // A loop may start some of what it then keeps (a thread) only once a connection has closed
  // on it (Asio on Windows starts a thread for a loop's timers with its first timer, which the
  // first lingering close once made): a request refused (and not logged) on a connection to
  // each loop in turn, as the server hands them out, and then the descriptors.
  for (unsigned i = 0; i < http::usable_cpus(); ++i)
    probe("probe\r\n\r\n");
  baseline_fds_ = settled().second;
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
        what += " " + std::to_string(n) + " " + state;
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

int Response::status() const {
  auto sp = status_line.find(' ');
  return sp == std::string::npos ? -1 : std::atoi(status_line.c_str() + sp + 1);
}

std::optional<std::string> Response::field(std::string_view name) const {
  for (const auto &[n, v] : fields)
    if (n == name)
      return v;
  return std::nullopt;
}

std::vector<std::string> Response::names() const {
  std::vector<std::string> out;
  for (const auto &f : fields)
    out.push_back(f.first);
  return out;
}

Client::Client(const char *host, unsigned short port) {
  fd_ = connect_to(host, port);
  if (fd_ < 0)
    throw std::runtime_error(std::string("cannot connect to ") + host);
}

Client::~Client() {
  if (fd_ >= 0)
    ::close(fd_);
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Client::shutdown_send() {
  ::shutdown(fd_, SHUT_WR);
}

void Client::reset() {
  linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  fd_ = -1;
}

unsigned short Client::local_port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
}

bool Client::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_)
    return false;
  // Past the deadline, what has already arrived is still taken.
  auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now()));
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
    return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    if (n < 0)
      read_error_ = errno;
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// The strict reader of tests/support, over what has arrived: until the bytes hold a whole
// response, more are read; a close-delimited body is read to the close.
Response Client::read_response(bool head_request, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto bodiless = head_request ? support::Bodiless::yes : support::Bodiless::no;
  for (;;) {
    std::string_view rest = buffer_;
    support::WireResponse wire;
    try {
      wire = support::read_response(rest, bodiless);
    } catch (const support::CutShort &e) {
      if (!fill(deadline))
        throw std::runtime_error(std::string(eof_ ? "the connection ended: " : "timed out: ") +
                                 e.what() + "; got: " + buffer_);
      continue;
    }
    if (wire.until_close && !eof_) {
      while (fill(deadline)) {
      }
      if (!eof_)
        throw std::runtime_error("close-delimited body: connection not closed");
      continue;
    }
    Response r;
    r.raw = buffer_.substr(0, buffer_.size() - rest.size());
    r.status_line = r.raw.substr(0, r.raw.find("\r\n"));
    for (auto [name, value] : wire.fields)
      r.fields.emplace_back(name, value);
    r.body = std::move(wire.body);
    buffer_.erase(0, r.raw.size());
    return r;
  }
}

std::string Client::read_until_close(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string all = std::move(buffer_);
  buffer_.clear();
  return all;
}

bool Client::closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  return eof_;
}

bool Client::silent(std::chrono::milliseconds timeout) {
  auto before = buffer_.size();
  fill(std::chrono::steady_clock::now() + timeout);
  return buffer_.size() == before && !eof_;
}

std::string Client::receive_once(std::chrono::milliseconds timeout) {
  auto before = buffer_.size();
  fill(std::chrono::steady_clock::now() + timeout);
  return buffer_.substr(before);
}

std::string mask_date(const std::string &raw) {
  static const std::regex date("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                               "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                               "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\r\n");
  return std::regex_replace(raw, date, "\r\nDate: <date>\r\n",
                            std::regex_constants::format_first_only);
}

std::string echoed(std::string_view path, std::string_view fields, std::string_view version,
                   std::string_view type) {
  auto body = reply(path);
  std::string r(version);
  r += " 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
       "\r\nContent-Type: ";
  r.append(type);
  r += "\r\n";
  r.append(fields);
  r += "\r\n" + body;
  return r;
}

std::string masked_head(const Response &r) {
  return mask_date(r.raw.substr(0, r.raw.find("\r\n\r\n") + 4));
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

void SharedServer::SetUpTestSuite() {
  server_ = new Server;
}

void SharedServer::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

void SharedServer::SetUp() {
  mark_ = server_->out().size();
}

void SharedServer::TearDown() {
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

Response fetch(std::string_view request, bool head_request) {
  Client c;
  c.send(request);
  return c.read_response(head_request);
}

} // namespace e2e
