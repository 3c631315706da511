// The serving process under faults: the port taken, running out of descriptors, standard output
// gone, and being stopped from outside; started as from a shell, with a low soft descriptor limit.
#include <netinet/in.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): kill() and sigaction() are POSIX's
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

// Holds port 8080 on every address, as another program would.
class PortHolder {
public:
  PortHolder() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    int on = 1; // connections of earlier tests may linger in TIME_WAIT
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(8080);
    addr.sin6_addr = in6addr_any;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("cannot hold port 8080");
  }
  ~PortHolder() { ::close(fd_); }

private:
  int fd_;
};

// Starts a server while port 8080 is taken: it must say so and exit with status 1.
void expect_taken_port_reported() {
  ServerOptions options;
  options.wait_ready = false;
  Server server(options);
  auto status = server.wait_exit(10s);
  ASSERT_TRUE(status) << "still running with the port taken";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(server.out(), "Server starting on port 8080...\n"); // printed before listening
  // Windows says "in use", or "access denied" for a port held exclusively.
  std::string reason =
      windows_program()
          ? R"((Only one usage of each socket address \(protocol/network address/port\) )"
            R"(is normally permitted\.|.+ \(the port is in use by another program, or reserved\)))"
          : "Address already in use";
  auto err = server.err();
  EXPECT_TRUE(std::regex_search(
      err,
      std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp :8080: bind: )" + reason + "\n$")))
      << err;
}

TEST(Process, ReportsATakenPortAndExitsWith1) {
  PortHolder holder;
  expect_taken_port_reported();
}

// With the port taken by another program, the harness must say so, and who holds it, rather
// than talk to that program as if it were the server.
TEST(Process, HarnessNamesWhatHoldsATakenPort) {
  if (windows_program())
    GTEST_SKIP()
        << "a Windows program's sockets are Wine's server's: /proc cannot name their owner";
  PortHolder holder;
  try {
    Server server;
    ADD_FAILURE() << "the harness took another program's port for the server's";
  } catch (const std::runtime_error &e) {
    std::string what = e.what();
    EXPECT_NE(what.find("bind: Address already in use"), std::string::npos) << what;
    EXPECT_NE(what.find("held by pid " + std::to_string(::getpid()) + " ("), std::string::npos)
        << what;
  }
}

// The check of what a server leaves behind, which every test relies on, sees a connection the
// server still holds, and then nothing once the client has gone (under Wine too, where the
// sockets are Wine's server's).
TEST(Process, HarnessSeesAConnectionTheServerStillHolds) {
  Server server;
  {
    Client c;
    c.send(get("/"));
    c.read_response();            // accepted
    c.send("GET / HTTP/1.1\r\n"); // a head cut short: the server waits for the rest
    auto left = server.leftovers(300ms);
    EXPECT_NE(left.find(": 1 ESTABLISHED ("), std::string::npos) << left;
  }
  EXPECT_EQ(server.leftovers(), "");
}

// A second server must neither share the port nor take it over (as SO_REUSEADDR allows on
// Windows): the first keeps answering.
TEST(Process, ASecondServerCannotTakeThePort) {
  Server first;
  expect_taken_port_reported();
  EXPECT_EQ(fetch(get("/first")).body, "You requested the path: /first\n");
}

// Out of descriptors: a server held to 32 of them on every CPU of the machine. Its loops take few
// (runtime/loops: two each, at most an eighth of the limit), so it serves; and once its
// connections hold the rest, it backs off.
ServerOptions short_of_descriptors() {
  ServerOptions options;
  options.max_open_files = 32;
  options.cpus = machine_cpus(); // many loops, were they sized by the CPUs alone
  return options;
}

// Connections enough to take every descriptor the server has left, and more waiting to be
// accepted.
std::vector<std::unique_ptr<Client>> flood() {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 60; ++i)
    clients.push_back(std::make_unique<Client>());
  return clients;
}

// A retry that standard error reports: its time stamp and its delay.
struct Retry {
  std::string stamp; // "YYYY/MM/DD HH:MM:SS"
  std::string delay; // "5ms"
};

// The retries on standard error from byte `from` on, to its last whole line; any other line
// there fails the test.
std::vector<Retry> retries(std::string err, std::size_t from) {
  err.resize(err.rfind('\n') + 1); // a line being written may be seen in part
  static const std::regex line(
      R"(^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) http: Accept error: Too many open files; retrying in (\d+m?s)$)");
  std::vector<Retry> found;
  std::istringstream lines(err.substr(std::min(from, err.size())));
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line))
      found.push_back({m[1], m[2]});
    else
      ADD_FAILURE() << "not a retry: " << l;
  }
  return found;
}

// Waits until standard error, from byte `from` on, reports a retry in `delay` (any: "").
bool wait_retry(const Server &server, std::size_t from, const std::string &delay = "") {
  auto text = "; retrying in " + delay;
  for (int i = 0; i < 1000; ++i) {
    auto err = server.err();
    auto at = err.find(text, from);
    if (at != std::string::npos && err.find('\n', at) != std::string::npos)
      return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Each failure in a row doubles the delay, from 5 ms; an accept that succeeds ends the run, so
// that the next shortage starts at 5 ms again, however long the last one went on.
TEST(Process, BacksOffWhileOutOfDescriptorsAndRecovers) {
  if (windows_program())
    GTEST_SKIP() << "a descriptor limit (RLIMIT_NOFILE) does not reach a Windows program's sockets";
  Server server(short_of_descriptors());
  EXPECT_EQ(fetch(get("/before")).body, reply("/before"));
  for (int shortage = 1; shortage <= 2; ++shortage) {
    SCOPED_TRACE("shortage " + std::to_string(shortage));
    auto from = server.err().size();
    {
      auto clients = flood();
      ASSERT_TRUE(wait_retry(server, from)) << "no accept failed";
      ASSERT_EQ(retries(server.err(), from).front().delay, "5ms") << server.err().substr(from);
      ASSERT_TRUE(wait_retry(server, from, "80ms")) << server.err().substr(from);
    } // the server's descriptors come back as these connections end
    auto err = server.err();
    std::vector<std::string> delays;
    for (const auto &r : retries(err, from))
      delays.push_back(r.delay);
    // A connection that ended meanwhile (of the clients above, or the one before) may free a
    // descriptor and start a run over: the run that reached 80 ms is whole all the same.
    auto run_end = std::find(delays.begin(), delays.end(), "80ms");
    ASSERT_GE(run_end - delays.begin(), 4) << err.substr(from);
    EXPECT_EQ(std::vector<std::string>(run_end - 4, run_end + 1),
              (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms"}))
        << err.substr(from);
    EXPECT_EQ(fetch(get("/after")).body, reply("/after"));
  }
}

// The CPU time a process has used so far, user and system, in clock ticks.
long cpu_ticks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The fields after the command's closing parenthesis (the command may hold blanks); utime and
  // stime are the 14th and 15th of the line.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; ++i)
    fields >> field;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

// How many of the server's epoll sets watch its listening socket.
int sets_holding_listener(const Server &server) {
  auto fds = proc::socket_fds(server.pid());
  int listener = -1;
  for (const auto &s : proc::tcp_sockets())
    if (s.local_port == 8080 && s.state == 10 && fds.count(s.inode))
      listener = fds[s.inode];
  int holding = 0;
  for (const auto &set : proc::epoll_sets(server.pid()))
    holding += static_cast<int>(std::count(set.begin(), set.end(), listener));
  return holding;
}

// While a shortage lasts, with connections waiting to be accepted, every accepting thread sleeps
// out its pause (a waiting connection does not wake it); once it is over, each takes connections
// again, one after another as they come. On one thread, which nothing else puts back on the
// listener, and on four, each accepting for itself (its loops take two descriptors each, at most
// an eighth of the limit).
TEST(Process, SleepsThroughABackOffAndEveryThreadAcceptsAfterIt) {
  if (windows_program())
    GTEST_SKIP() << "a descriptor limit (RLIMIT_NOFILE) does not reach a Windows program's sockets";
  struct Case {
    std::vector<int> cpus;
    unsigned long max_open_files;
  };
  auto cpus = machine_cpus();
  for (const auto &c : {Case{{cpus.front()}, 32}, Case{cpus, 64}}) {
    ServerOptions options;
    options.cpus = c.cpus;
    options.max_open_files = c.max_open_files;
    Server server(options);
    const int threads = static_cast<int>(proc::epoll_sets(server.pid()).size());
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ASSERT_EQ(sets_holding_listener(server), threads);
    {
      auto clients = flood();
      auto from = server.err().size();
      ASSERT_TRUE(wait_retry(server, from, "40ms")) << server.err().substr(from);
      // The pauses from here on are 80 ms and longer: a thread that went round its loop while a
      // connection waits would spend the whole time on the CPU.
      auto before = cpu_ticks(server.pid());
      std::this_thread::sleep_for(500ms);
      long used_ms = (cpu_ticks(server.pid()) - before) * 1000 / ::sysconf(_SC_CLK_TCK);
      EXPECT_LT(used_ms, 100) << "CPU time of 500 ms";
    }
    for (int i = 0; i < 3 * threads; ++i)
      ASSERT_EQ(fetch(get("/after")).body, reply("/after")) << "connection " << i;
    EXPECT_EQ(sets_holding_listener(server), threads);
  }
}

// A time-zone file (TZif, RFC 8536; version 1 is enough) of a zone `east` seconds east of UTC all
// year, named by TZ=:<path> as /etc/localtime names the system's.
std::string zone_file(std::int32_t east) {
  auto be32 = [](std::string &s, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      s.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  std::string f = "TZif";
  f.append(16, '\0'); // version 1, and 15 bytes reserved
  // UT/local and standard/wall indicators, leap seconds, transitions: none; one type; 4 bytes
  // of abbreviations.
  for (std::uint32_t count : {0u, 0u, 0u, 0u, 1u, 4u})
    be32(f, count);
  be32(f, static_cast<std::uint32_t>(east)); // the type: its offset,
  f.push_back('\0');                         // not daylight saving time,
  f.push_back('\0');                         // its abbreviation at 0
  f.append("XYZ").push_back('\0');
  return f;
}

// The first line of a shortage is the first the server stamps with the local time, written while
// it has no descriptor left to read its zone with: it reads its zone at start-up, and every line
// carries its local time (here 5 h 30 min ahead of UTC), none UTC.
TEST(Process, StampsLocalTimeWhileOutOfDescriptors) {
  if (windows_program())
    GTEST_SKIP() << "a descriptor limit (RLIMIT_NOFILE) does not reach a Windows program's sockets";
  constexpr std::int32_t east = (5 * 60 + 30) * 60;
  auto path =
      std::filesystem::temp_directory_path() / ("path-echo-zone-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << zone_file(east);
  auto options = short_of_descriptors();
  options.env = {"TZ=:" + path.string()};
  Server server(options);
  auto before = std::time(nullptr);
  {
    auto clients = flood();
    EXPECT_TRUE(wait_retry(server, 0, "20ms")) << server.err();
  }
  auto after = std::time(nullptr);
  std::filesystem::remove(path);
  auto found = retries(server.err(), 0);
  ASSERT_FALSE(found.empty());
  for (const auto &r : found) {
    std::tm t{};
    ASSERT_EQ(std::sscanf(r.stamp.c_str(), "%d/%d/%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                          &t.tm_hour, &t.tm_min, &t.tm_sec),
              6);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    auto utc = ::timegm(&t) - east; // the moment the stamp names in the zone
    EXPECT_TRUE(utc >= before - 1 && utc <= after + 1)
        << r.stamp << " is " << utc - before << " s from the time of the shortage in the zone";
  }
}

// Serving cannot be set up: a loop or a thread the system refuses. The process says what failed
// and exits with status 1, whatever step it was (see preload/fail_calls.cpp for the counts).
struct SetupFailure {
  const char *name;
  const char *fail_call;
  const char *reason; // what follows the time stamp on standard error
};
void PrintTo(const SetupFailure &f, std::ostream *os) {
  *os << f.fail_call;
}

class ServingSetup : public ::testing::TestWithParam<SetupFailure> {};

TEST_P(ServingSetup, AFailureEndsTheProcessWithItsReasonAndStatus1) {
  if (windows_program())
    GTEST_SKIP() << "the failure is injected into a Linux program's system calls";
  if (std::string(PATH_ECHO_FAIL_CALLS_LIB).empty())
    GTEST_SKIP() << "the sanitizers' runtime must come first: nothing can be preloaded before it";
  ServerOptions options;
  options.cpus = machine_cpus(); // a second loop and thread, however this process is pinned
  if (usable_on(options.cpus.size()) < 2)
    GTEST_SKIP() << "the machine (or the CPU quota) gives one CPU: the server starts no second "
                    "loop or thread to fail";
  options.wait_ready = false;
  options.env = {std::string("LD_PRELOAD=") + PATH_ECHO_FAIL_CALLS_LIB,
                 std::string("FAIL_CALL=") + GetParam().fail_call};
  Server server(options);
  auto status = server.wait_exit(10s);
  ASSERT_TRUE(status) << "still running: " << server.err();
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ": "
                                  << server.err();
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(server.out(), "Server starting on port 8080...\n");
  auto err = server.err();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" +
                                               std::string(GetParam().reason) + "\n$")))
      << err;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServingSetup,
    ::testing::Values(
        // The second loop's epoll set.
        SetupFailure{"LoopEpollSet", "epoll_create1:2",
                     "event loop: epoll_create1: Too many open files"},
        // Every loop's wake-up registration: without it no loop could be stopped or handed a
        // connection.
        SetupFailure{"LoopWakeUp", "epoll_ctl:2", "event loop: epoll_ctl: Cannot allocate memory"},
        SetupFailure{"Thread", "pthread_create:1", "thread: Resource temporarily unavailable"}),
    [](const auto &info) { return std::string(info.param.name); });

// A shell starts programs with a soft descriptor limit of 1,024 and a far higher hard limit: the
// server holds as many connections as the hard one allows, not a thousand.
TEST(Process, HoldsConnectionsUpToTheHardDescriptorLimitNotTheSoftOne) {
  if (windows_program())
    GTEST_SKIP() << "a descriptor limit (RLIMIT_NOFILE) does not reach a Windows program's sockets";
  constexpr int held = 3000;
  constexpr unsigned long hard = held + 256; // the server's: its own descriptors, and some spare
  FileLimit limit(held + 256);               // this process's: the clients' ends
  if (!limit.ok())
    GTEST_SKIP() << "needs " << held + 256 << " open files; the hard limit (RLIMIT_NOFILE) is "
                 << limit.hard();
  ServerOptions options;
  options.max_open_files = 1024;
  options.max_open_files_hard = hard;
  options.stdout_discarded = true;
  Server server(options);

  // Kept alive, each answered, a hundred at a time.
  std::vector<std::unique_ptr<Client>> conns;
  while (conns.size() < held) {
    auto batch = conns.size();
    for (int i = 0; i < 100; ++i) {
      conns.push_back(std::make_unique<Client>());
      conns.back()->send(get("/held/" + std::to_string(conns.size())));
    }
    for (auto i = batch; i < conns.size(); ++i) {
      try {
        ASSERT_EQ(conns[i]->read_response().body, reply("/held/" + std::to_string(i + 1)));
      } catch (const std::exception &e) {
        FAIL() << i << " connections held and answered; the next got no answer (" << e.what()
               << "); standard error: " << server.err().substr(0, 500);
      }
    }
  }
  EXPECT_EQ(server.connection_fds().size(), std::size_t{held});
  EXPECT_EQ(fetch(get("/fresh")).body, reply("/fresh"));
  EXPECT_EQ(server.err(), "");

  conns.clear(); // the server comes back to the descriptors it had once it listened
  EXPECT_EQ(server.leftovers(), "");
}

TEST(Process, KeepsAnsweringWhenStandardOutputIsGone) {
  ServerOptions options;
  options.stdout_to_pipe = true;
  Server server(options);
  server.close_stdout_pipe(); // the reader exits
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(fetch(get("/still")).body, "You requested the path: /still\n");
  Client c;
  c.send(get("/a") + get("/b"));
  EXPECT_EQ(c.read_response().body, "You requested the path: /a\n");
  EXPECT_EQ(c.read_response().body, "You requested the path: /b\n");
}

class Stop : public ::testing::TestWithParam<int> {};

// On Windows SIGINT stands for Ctrl+C: Wine turns it into a console control event.
TEST_P(Stop, EndsAtOnceWithStatus0WhileAConnectionIsOpen) {
  if (windows_program() && GetParam() == SIGTERM)
    GTEST_SKIP()
        << "Windows has no SIGTERM: Wine ends the process itself, the program never sees it";
  Server server;
  Client c;
  c.send(get("/"));
  c.read_response();
  auto status = server.stop(GetParam(), 1s);
  ASSERT_TRUE(status) << "still running a second after the signal";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(c.closed());
}

// PID 1 of a namespace gets no default action for SIGTERM: it ends only because it handles it.
TEST(Process, EndsOnSigtermAsPid1) {
  if (windows_program())
    GTEST_SKIP() << "PID namespaces and SIGTERM are POSIX matters: nothing of them reaches a "
                    "Windows program";
  if (::geteuid() != 0 || ::system("unshare --pid --fork true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs root and unshare(1) to start a PID namespace";
  ServerOptions options;
  options.as_pid1 = true;
  Server server(options);
  Client c;
  c.send(get("/"));
  c.read_response();
  auto status = server.stop(SIGTERM, 1s);
  ASSERT_TRUE(status) << "still running a second after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, Stop, ::testing::Values(SIGTERM, SIGINT), [](const auto &info) {
  return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
});

} // namespace
} // namespace e2e
