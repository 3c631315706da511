// Wine's bookkeeping: which process runs a Windows program, and which sockets Wine's server
// holds for it.
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "e2e/harness.hpp"
#include "e2e/harness_detail.hpp"
#include "http/process/cpus.hpp"

namespace e2e {
namespace {

// Whether a process is a Wine server (named wineserver, or wineserver64).
bool wine_server(int pid) {
  return read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("wineserver");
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

std::set<unsigned long> wine_servers_sockets() {
  std::set<unsigned long> found;
  for (int pid : processes())
    if (wine_server(pid))
      for (auto [inode, fd] : proc::tcp_socket_fds(pid))
        found.insert(inode);
  return found;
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

} // namespace e2e
