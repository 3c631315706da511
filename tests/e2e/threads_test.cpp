// The worker threads: one per CPU the server may use, connections are spread over them, no
// connection keeps its thread from the others, and a failure while starting one connection costs
// that connection only.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h> // NOLINT(modernize-deprecated-headers): kill() is POSIX's
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "http/process/cpus.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

long ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The server runs one worker thread per CPU it may use; started by this process with nothing
// set, it may use the same ones: those of this process's affinity, capped by its cgroups' CPU
// quota. Counted here from those two, not by the server's own count, which is what is tested.
unsigned server_threads() {
  return usable_on(proc::affinity(0).size());
}

// The threads of a process.
int thread_count(int pid) {
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task");
  return static_cast<int>(std::distance(tasks, std::filesystem::directory_iterator{}));
}

// ThreadSanitizer runs a thread of its own in a process once that process starts one (these tests
// are built as the server is).
#ifdef __SANITIZE_THREAD__
constexpr int sanitizer_threads = 1;
#else
constexpr int sanitizer_threads = 0;
#endif

// Pinned to one CPU (taskset -c N, a cpuset), the server runs one thread, whatever the machine
// has; given every CPU of the machine, one thread for each it may use.
TEST(Threads, OnePerCpuTheServerMayUse) {
  if (windows_program())
    GTEST_SKIP() << "a Windows program's process under Wine runs Wine's threads too";
  auto cpus = machine_cpus();
  ASSERT_FALSE(cpus.empty());
  int pinned_threads = 0;
  {
    ServerOptions pinned;
    pinned.cpus = {cpus.back()};
    Server server(pinned);
    pinned_threads = thread_count(server.pid());
    EXPECT_EQ(pinned_threads, 1) << "pinned to CPU " << cpus.back();
    EXPECT_EQ(fetch(get("/pinned")).body, reply("/pinned"));
  }
  if (usable_on(cpus.size()) < 2)
    GTEST_SKIP() << "the machine (or the CPU quota) gives one CPU: the server on all of them is "
                    "the case above";
  ServerOptions all;
  all.cpus = cpus;
  Server server(all);
  // Those of the machine's CPUs that its cpuset, if any, lets it have.
  const unsigned usable = usable_on(proc::affinity(server.pid()).size());
  int threads = thread_count(server.pid());
  EXPECT_EQ(threads, static_cast<int>(usable) + sanitizer_threads) << cpus.size() << " CPUs";
  std::printf("[ figures  ] pinned to 1 CPU: %d threads; on %zu CPUs (%u usable): %d threads\n",
              pinned_threads, cpus.size(), usable, threads);
}

// An idle server holds what it waits on and nothing else: the listening socket, and for each
// thread its epoll set and the eventfd that wakes it, every set watching the listener (each
// thread accepts for itself).
TEST(Threads, AnIdleServerHoldsTheListenerAndEachThreadsSetAndWakeUp) {
  if (windows_program())
    GTEST_SKIP() << "a Windows program's descriptors are Wine's";
  auto cpus = machine_cpus();
  ASSERT_FALSE(cpus.empty());
  ServerOptions options;
  options.cpus = {cpus.front()};
  if (cpus.size() > 1)
    options.cpus.push_back(cpus[1]);
  Server server(options);
  const auto threads = static_cast<int>(options.cpus.size());
  ASSERT_EQ(thread_count(server.pid()), threads + sanitizer_threads);
  // The harness's readiness probe may still be closing: wait for it to go.
  std::map<std::string, int> held;
  std::string listing;
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    held.clear();
    listing.clear();
    for (const auto &e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd")) {
      if (std::stoi(e.path().filename().string()) <= 2)
        continue; // the standard streams, the harness's
      std::error_code ec;
      auto target = std::filesystem::read_symlink(e.path(), ec).string();
      ++held[target.rfind("socket:", 0) == 0 ? "socket" : target];
      listing += ' ' + e.path().filename().string() + " -> " + target + ';';
    }
    if (held["socket"] == 1)
      break;
  }
  EXPECT_EQ(held, (std::map<std::string, int>{{"socket", 1},
                                              {"anon_inode:[eventpoll]", threads},
                                              {"anon_inode:[eventfd]", threads}}))
      << threads << " threads:" << listing;
  auto fds = proc::socket_fds(server.pid());
  int listener = -1;
  for (const auto &s : proc::tcp_sockets())
    if (s.local_port == 8080 && s.state == 10 && fds.count(s.inode))
      listener = fds[s.inode];
  ASSERT_GE(listener, 0) << listing;
  auto sets = proc::epoll_sets(server.pid());
  ASSERT_EQ(sets.size(), static_cast<std::size_t>(threads));
  for (const auto &set : sets)
    EXPECT_EQ(std::count(set.begin(), set.end(), listener), 1) << "a set without the listener";
}

// The server's descriptor of a client's connection, from the TCP table; -1 if not found.
int server_fd_of(const Server &server, const Client &c) {
  auto fds = server.connection_fds();
  for (const auto &s : proc::tcp_sockets())
    if (s.local_port == 8080 && s.remote_port == c.local_port() && fds.count(s.inode))
      return fds[s.inode];
  return -1;
}

TEST(Threads, ConnectionsArrivingOneAtATimeAreSpreadOverTheThreads) {
  if (windows_program())
    GTEST_SKIP() << "which thread serves a connection shows in /proc only for a Linux program";
  ServerOptions options;
  options.cpus = machine_cpus(); // several threads, however this process is pinned
  if (usable_on(options.cpus.size()) < 2)
    GTEST_SKIP() << "the machine (or the CPU quota) gives one CPU: the server has one thread";
  Server server(options);
  const unsigned threads = usable_on(proc::affinity(server.pid()).size());
  // Each connects once the one before it has been answered, and a little later: no burst of
  // accepts, and the server is back waiting for the next connection.
  std::vector<std::unique_ptr<Client>> kept;
  for (unsigned i = 0; i < 4 * threads; ++i) {
    auto &c = kept.emplace_back(std::make_unique<Client>());
    c->send(get("/kept"));
    ASSERT_EQ(c->read_response().body, reply("/kept"));
    std::this_thread::sleep_for(10ms); // the spacing of the arrivals, not a wait for anything
  }
  // Each thread waits on an epoll set of its own, where its connections are registered.
  auto sets = proc::epoll_sets(server.pid());
  std::vector<int> per_set(sets.size());
  for (auto &c : kept) {
    int fd = server_fd_of(server, *c);
    ASSERT_GE(fd, 0) << "no server descriptor for the connection from port " << c->local_port();
    for (std::size_t s = 0; s < sets.size(); ++s)
      per_set[s] += static_cast<int>(std::count(sets[s].begin(), sets[s].end(), fd));
  }
  std::string spread;
  int used = 0;
  for (int n : per_set) {
    spread += ' ';
    spread += std::to_string(n);
    used += n > 0;
  }
  EXPECT_GT(used, 1) << kept.size() << " connections over " << threads
                     << " threads; in each epoll set:" << spread;
  std::printf("[ figures  ] %zu connections, one at a time, over %u threads: in each epoll set%s\n",
              kept.size(), threads, spread.c_str());
}

// Connections that all arrive while the server is stopped (SIGSTOP) are each accepted once it
// goes on, however few it takes at a time, with no later connection to tell it of those still
// waiting: on one thread, accepting for itself alone, and on three, each accepting for itself.
TEST(Threads, ABurstOfConnectionsIsAcceptedWhole) {
  auto cpus = machine_cpus();
  for (std::size_t n : {std::size_t{1}, std::min<std::size_t>(3, cpus.size())}) {
    SCOPED_TRACE(std::to_string(n) + " CPUs");
    ServerOptions options;
    options.cpus.assign(cpus.begin(), cpus.begin() + static_cast<long>(n));
    Server server(options);
    // A Windows program's sockets are Wine's server's, which goes on meanwhile: the burst then
    // arrives as fast as this thread connects.
    const bool stop = !windows_program();
    if (stop)
      ::kill(server.pid(), SIGSTOP);
    std::vector<std::unique_ptr<Client>> burst;
    for (int i = 0; i < 100; ++i) {
      burst.push_back(std::make_unique<Client>()); // the kernel completes the handshake
      burst.back()->send(get("/burst"));
    }
    if (stop)
      ::kill(server.pid(), SIGCONT);
    for (std::size_t i = 0; i < burst.size(); ++i)
      ASSERT_EQ(burst[i]->read_response().body, reply("/burst")) << "connection " << i;
  }
}

// Connections that pipeline without pause: requests are written as fast as the server takes them
// and replies read as fast as they come, each connection by a thread of its own.
class Greedy {
public:
  explicit Greedy(int connections) {
    // Each request is larger than its reply, so that the replies never fill the socket: only the
    // server's fairness can make it turn to other connections.
    std::string request = get("/greedy", "X-Pad: " + std::string(1000, 'p') + "\r\n");
    while (block_.size() + request.size() <= 65536)
      block_ += request;
    received_ = std::make_unique<std::atomic<long>[]>(static_cast<std::size_t>(connections));
    for (int i = 0; i < connections; ++i) {
      clients_.push_back(std::make_unique<Client>());
      ::fcntl(clients_.back()->fd(), F_SETFL, O_NONBLOCK);
    }
    for (int i = 0; i < connections; ++i)
      threads_.emplace_back([this, i] { run(clients_[i]->fd(), received_[i]); });
  }
  ~Greedy() {
    stop_ = true;
    for (auto &t : threads_)
      t.join();
  }
  // Waits until every connection has had replies.
  bool flowing(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      bool all = true;
      for (std::size_t i = 0; i < clients_.size(); ++i)
        all = all && received_[i].load() > 0;
      if (all)
        return true;
      if (Clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(5ms);
    }
  }

private:
  void run(int fd, std::atomic<long> &received) {
    std::size_t sent = 0;
    char scratch[65536];
    while (!stop_) {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0)
        continue;
      if (p.revents & POLLOUT) {
        auto at = sent % block_.size();
        auto n = ::send(fd, block_.data() + at, block_.size() - at, MSG_NOSIGNAL);
        if (n > 0)
          sent += static_cast<std::size_t>(n);
      }
      if (p.revents & POLLIN)
        for (ssize_t n = 0; (n = ::recv(fd, scratch, sizeof scratch, 0)) > 0;)
          received += n;
    }
  }

  std::string block_; // whole requests, sent over and over
  std::vector<std::unique_ptr<Client>> clients_;
  std::unique_ptr<std::atomic<long>[]> received_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The bound on the answer to a fresh connection while others pipeline without pause. A server
// that shares each thread fairly answers it after at most one turn of each busy connection on
// that thread: well under 10 ms in the release build, a few times more under the sanitizers, plus
// the wait for a processor on a loaded 2-core machine (the greedy clients and the server keep both
// busy). One that lets a connection keep its thread answers after seconds, or never. 300 ms lies
// far from both.
constexpr auto fair_bound = 300ms;

class Fairness : public ::testing::TestWithParam<int> {};

// The lingering close of a connection that asked to close runs on its thread's timer: it must
// fire on time too (5 s after the server has sent its reply and shut its side).
TEST_P(Fairness, FreshConnectionAnsweredAndLingeringCloseOnTimeWhileOthersPipeline) {
  const int greedy = GetParam() == 1 ? 1 : 2 * static_cast<int>(server_threads());
  ServerOptions options;
  options.stdout_discarded = true; // millions of requests
  Server server(options);

  // A client that asked to close, has its reply and end of input, and does not close its side.
  Client lingering;
  int lingering_fd = -1;
  Clock::time_point shut{};
  if (!windows_program()) {
    // Bytes after the request that closes are never read as a request: the server lingers.
    lingering.send(get("/linger", "Connection: close\r\n") + get("/unanswered"));
    EXPECT_EQ(lingering.read_response().body, reply("/linger"));
    ASSERT_TRUE(lingering.closed(5s));
    shut = Clock::now();
    lingering_fd = server_fd_of(server, lingering);
    ASSERT_GE(lingering_fd, 0);
  }

  Greedy load(greedy);
  ASSERT_TRUE(load.flowing(10s)) << "the pipelining clients get no replies";
  Clock::duration worst{};
  int answered = 0;
  std::optional<Clock::duration> lingered;
  auto until = Clock::now() + 1s;
  while (Clock::now() < until || (lingering_fd >= 0 && !lingered && Clock::now() < shut + 10s)) {
    auto start = Clock::now();
    try {
      Client c;
      c.send(get("/fresh"));
      auto r = c.read_response(false, 5s);
      EXPECT_EQ(r.body, reply("/fresh"));
    } catch (const std::exception &e) {
      FAIL() << "a fresh connection got no answer in 5 s while " << greedy
             << " connections pipeline (" << e.what() << ")";
    }
    worst = std::max(worst, Clock::now() - start);
    ++answered;
    if (lingering_fd >= 0 && !lingered && Clock::now() > shut + 4s &&
        server_fd_of(server, lingering) < 0)
      lingered = Clock::now() - shut;
    std::this_thread::sleep_for(10ms); // a request now and then, not a flood of our own
  }
  EXPECT_LT(worst, fair_bound) << "slowest of " << answered << " fresh connections";
  if (lingering_fd >= 0) {
    ASSERT_TRUE(lingered) << "the lingering connection was still open 10 s after its reply";
    EXPECT_GT(*lingered, 4s);
    EXPECT_LT(*lingered, 6s) << "lingering close after " << ms(*lingered) << " ms";
  }
  std::printf("[ figures  ] %d pipelining without pause: %d fresh connections answered, slowest in "
              "%ld ms; lingering close after %ld ms\n",
              greedy, answered, ms(worst), lingered ? ms(*lingered) : -1L);
}

INSTANTIATE_TEST_SUITE_P(Greedy, Fairness, ::testing::Values(1, 2), [](const auto &info) {
  return info.param == 1 ? "OneClient" : "TwoPerThread";
});

// The first allocation made to start a connection fails (see preload/fail_once.cpp): that
// connection is lost, and nothing else.
TEST(Threads, AFailedAllocationStartingAConnectionCostsThatConnectionOnly) {
  if (windows_program())
    GTEST_SKIP() << "the failure is injected into a Linux program's malloc";
  if (std::string(PATH_ECHO_FAIL_ONCE_LIB).empty())
    GTEST_SKIP() << "the sanitizers replace malloc: a preloaded one cannot stand in for theirs";
  auto trigger = std::filesystem::temp_directory_path() /
                 ("path-echo-fail-once-" + std::to_string(::getpid()));
  std::filesystem::remove(trigger);
  std::filesystem::remove(trigger.string() + ".fired");
  ServerOptions options;
  options.env = {std::string("LD_PRELOAD=") + PATH_ECHO_FAIL_ONCE_LIB,
                 "FAIL_ONCE_TRIGGER=" + trigger.string()};
  Server server(options);
  ::close(::open(trigger.c_str(), O_WRONLY | O_CREAT, 0600));

  // Connections until one of them has met the failure: one at a time, then two together, and
  // so on, so that whichever order the server hands connections to its threads in, some
  // start on the accepting thread.
  bool fired = false;
  for (int i = 0; i < 50 && !fired; ++i) {
    std::vector<std::unique_ptr<Client>> cs;
    for (int k = 0; k <= i % 2; ++k)
      cs.push_back(std::make_unique<Client>());
    for (auto &c : cs)
      c->send(get("/before", "Connection: close\r\n"));
    auto deadline = Clock::now() + 500ms;
    while (!(fired = std::filesystem::exists(trigger.string() + ".fired")) &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    // Each is answered and closed, but the one whose start failed: closed unanswered, not left
    // hanging.
    for (auto &c : cs) {
      auto got = c->read_until_close(5s);
      EXPECT_TRUE(c->closed(0ms)) << "a connection left open";
      if (!fired) {
        EXPECT_NE(got.find(reply("/before")), std::string::npos) << got;
      }
    }
  }
  std::filesystem::remove(trigger);
  std::filesystem::remove(trigger.string() + ".fired");
  ASSERT_TRUE(fired) << "no allocation was failed";

  for (unsigned i = 0; i < 2 * server_threads() + 2; ++i) {
    try {
      EXPECT_EQ(fetch(get("/after")).body, reply("/after"));
    } catch (const std::exception &e) {
      FAIL() << "no answer after the failed allocation: the server no longer accepts (" << e.what()
             << ")";
    }
  }
  EXPECT_FALSE(server.err().empty()) << "the failure was not logged";
  std::printf("[ figures  ] logged: %s", server.err().c_str());
}

} // namespace
} // namespace e2e
