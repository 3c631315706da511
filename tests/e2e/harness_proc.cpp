// Process inspection: what /proc shows of processes, their descriptors and the kernel's TCP
// sockets.
#include <dirent.h>
#include <sched.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"
#include "e2e/harness_detail.hpp"
#include "http/process/cpus.hpp"

namespace e2e {
namespace {

// Turns the text of /proc, and for the CPUs of /sys, into values that tests can compare. Sockets
// and processes are joined by inode: tcp_sockets reads the inode of each connection or listener,
// socket_fds maps the inodes a process has open to its descriptors, and listeners, holders and
// port_holders build on these two. The descriptor queries all start from fd_links, whose entries
// look like "7 socket:[4242]". A process may end between two reads; its files then read as empty
// text, and the results are empty or -1 rather than an error.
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
    // readlink writes no terminator, so the length comes from its result. A descriptor closed
    // meanwhile still gets an entry, with an empty target.
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    links.push_back(std::string(e->d_name) + " " +
                    std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  ::closedir(d);
  return links;
}

} // namespace

std::vector<int> machine_cpus() {
  // A list of CPUs and ranges of them: "0-14", "0,2-5".
  std::vector<int> cpus;
  std::istringstream online(read_file("/sys/devices/system/cpu/online"));
  for (std::string item; std::getline(online, item, ',');) {
    int first = 0, last = 0;
    char dash = 0;
    std::istringstream range(item);
    if (!(range >> first))
      continue;
    // For a lone "0" nothing follows the number, the extraction fails and the range is that one
    // CPU; "2-5" gives 2, 3, 4 and 5.
    if (!(range >> dash >> last) || dash != '-')
      last = first;
    for (int cpu = first; cpu <= last; ++cpu)
      cpus.push_back(cpu);
  }
  return cpus.empty() ? proc::affinity(0) : cpus;
}

// The quota is that of the test's own cgroup, which a server started by the test inherits.
unsigned usable_on(std::size_t cpus) {
  auto quota =
      http::cgroup_cpu_quota(read_file("/proc/self/cgroup"), read_file("/proc/self/mountinfo"),
                             [](const std::string &path) -> std::optional<std::string> {
                               // read_file gives "" for a missing file and an empty one alike;
                               // opening it first tells them apart.
                               std::ifstream in(path);
                               return in ? std::optional(read_file(path)) : std::nullopt;
                             });
  return http::usable_cpus(static_cast<unsigned>(cpus), quota);
}

// Reads to the end without asking for the size, since files under /proc report a size of 0.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// State 10 is LISTEN in state_name's table.
std::vector<unsigned long> listeners() {
  std::vector<unsigned long> found;
  for (const auto &s : proc::tcp_sockets())
    if (s.local_port == 8080 && s.state == 10 && s.inode != 0)
      found.push_back(s.inode);
  return found;
}

// atoi gives 0 for entries such as "self" and "meminfo", which drops them.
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

std::vector<int> holders(const std::vector<unsigned long> &sockets) {
  std::vector<int> found;
  for (int pid : processes())
    for (auto [inode, fd] : proc::socket_fds(pid))
      if (std::find(sockets.begin(), sockets.end(), inode) != sockets.end()) {
        found.push_back(pid);
        // A process is listed once, however many of the sockets it holds.
        break;
      }
  return found;
}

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

namespace proc {

std::vector<TcpSocket> tcp_sockets() {
  std::vector<TcpSocket> all;
  // IPv6 sockets are only in the second table, including those that also accept IPv4.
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
      // The port is the hexadecimal part after the colon: "0100007F:1F90" gives 1F90, which is
      // 8080.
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

// In " socket:[4242]" the number starts 9 characters on, and atoi reads the descriptor at the
// front of the link. A socket open under several descriptors has one entry, so the map's size
// counts sockets.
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
    // The zeroed array and the byte held back keep name terminated.
    ssize_t n = ::getxattr((dir + std::to_string(fd)).c_str(), "system.sockprotoname", name,
                           sizeof name - 1);
    if (n > 0 && std::string_view(name).starts_with("TCP"))
      found[inode] = fd;
  }
  return found;
}

// 0 also when the process has gone or its descriptors may not be listed.
int fd_count(int pid) {
  return static_cast<int>(fd_links(pid).size());
}

// A pid of 0 means the calling thread; a failed call gives an empty list.
std::vector<int> affinity(int pid) {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(pid, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set))
        cpus.push_back(cpu);
  return cpus;
}

std::vector<std::vector<int>> epoll_sets(int pid) {
  std::vector<std::vector<int>> sets;
  for (const auto &link : fd_links(pid)) {
    if (link.find(" anon_inode:[eventpoll]") == std::string::npos)
      continue;
    std::istringstream info(
        read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + link.substr(0, link.find(' '))));
    // Added before any line is read, so an epoll instance that watches nothing still counts, as an
    // empty set.
    auto &set = sets.emplace_back();
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("tfd:"))
        set.push_back(std::atoi(line.c_str() + 4));
  }
  return sets;
}

// From "VmRSS:    1234 kB" the number after the 6 characters of the label is read; a process that
// has ended gives -1.
long rss_kib(int pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:"))
      return std::stol(line.substr(6));
  return -1;
}

// Ends at the first two equal samples 100 ms apart, or after 50 samples, about 5 seconds, with the
// latest one.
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

} // namespace e2e
