// The process's memory budget (budget.hpp) through two event loops, each on a thread of its own,
// over loopback connections, with a budget small enough for a test: long heads stop reading
// while the budget is past its limit and go on, in order, when bytes come back on either thread,
// while ordinary requests pass; what is charged is what the connections hold.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/core/response.hpp"
#include "http/runtime/budget.hpp"
#include "http/runtime/connection.hpp"
#include "http/runtime/event_loop.hpp"
#include "http/runtime/held_bytes.hpp"
#include "tests/support/echo.hpp"
#include "tests/support/failing_allocations.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/responses.hpp"

namespace http {
namespace {

using namespace std::chrono_literals;
using support::reply;
using Clock = std::chrono::steady_clock;

// A head of about `size` bytes that does not fit in one read, not ended yet: `end` ends it.
std::string long_head(std::string_view path, std::size_t size = 100'000) {
  auto start = "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nX-Long: ";
  return start + std::string(size - start.size(), 'h');
}
constexpr std::string_view end = "\r\n\r\n";

// A request whose 1 MB target makes a redirect of 6 MB, or a shorter one of the same kind.
std::string long_redirect(std::size_t target = 1'000'000) {
  return "GET //" + std::string(target, '&') + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

std::string get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// The echo handler, noting which thread answered each path.
std::mutex answered_mutex;
std::map<std::string, std::thread::id> answered_on;

void noted_echo(ResponseWriter &w, const Request &r) {
  {
    std::lock_guard lock(answered_mutex);
    answered_on[std::string(r.url.path)] = std::this_thread::get_id();
  }
  support::echo(w, r);
}

const Router &noting_router() {
  static const Router router = [] {
    Router r;
    r.handle("/", noted_echo);
    return r;
  }();
  return router;
}

std::thread::id thread_that_answered(const std::string &path) {
  std::lock_guard lock(answered_mutex);
  return answered_on[path];
}

class Budget : public ::testing::Test, EventLoop::Starter {
protected:
  static constexpr int loop_count = 2;

  Budget() : saved_limit_(budget().limit()) {
    for (int i = 0; i < loop_count; ++i) {
      loops_.push_back(std::make_unique<EventLoop>());
      loops_.back()->start_handed_over_with(*this);
    }
    for (auto &loop : loops_)
      threads_.emplace_back([l = loop.get()] { l->run(); });
  }
  ~Budget() override {
    for (auto &loop : loops_)
      loop->stop();
    for (auto &t : threads_)
      t.join();
    loops_.clear();
    EXPECT_EQ(budget().held(), 0u) << "charged once every connection has ended";
    EXPECT_EQ(budget().waiting(), 0u);
    budget().set_limit(saved_limit_);
  }

  static MemoryBudget &budget() { return MemoryBudget::process(); }

  void start(Accepted socket) noexcept override {
    serve_connection(Stream(socket), noting_router());
  }

  std::thread::id thread_of(int loop) const {
    return threads_[static_cast<std::size_t>(loop)].get_id();
  }

  // A new connection served on loop `on`: the client's end, and the server's. The whole head fits
  // in the server's receive buffer, so that a connection that stops reading leaves it there, and
  // the client sends it in one go.
  std::pair<int, int> connect(int on) {
    auto [client, server] = loopback_.open(1 << 20);
    loops_[static_cast<std::size_t>(on)]->hand_over(server);
    return {client, server};
  }

public:
  static void send_all(int client, std::string_view bytes) {
    auto until = Clock::now() + 10s;
    while (!bytes.empty() && Clock::now() < until) {
      auto n = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0)
        bytes.remove_prefix(static_cast<std::size_t>(n));
      else if (n < 0 && errno == EAGAIN)
        std::this_thread::sleep_for(1ms);
      else
        break;
    }
    ASSERT_TRUE(bytes.empty()) << "the client could not send";
  }

protected:
  // Whether `done` comes true within `within`.
  static bool eventually(const std::function<bool()> &done, std::chrono::milliseconds within = 5s) {
    for (auto until = Clock::now() + within; Clock::now() < until;) {
      if (done())
        return true;
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }

  // The body of the one response the client is sent, once it has all arrived.
  static std::string body_of_reply(int client, std::chrono::milliseconds within = 5s) {
    std::string got;
    char buf[65536];
    for (auto until = Clock::now() + within; Clock::now() < until;) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        try {
          std::string_view rest = got;
          return support::read_response(rest, support::Bodiless::no).body;
        } catch (const support::CutShort &) {
        }
      } else if (n == 0) {
        break;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return "(no whole reply: " + std::to_string(got.size()) + " bytes)";
  }

public:
  // Bytes the server has not read from its end.
  static int unread(int server) {
    int n = -1;
    ::ioctl(server, FIONREAD, &n);
    return n;
  }

  // The connection has read what it was sent, and is charged what it holds.
  static bool all_read(int server) { return unread(server) == 0; }

private:
  std::size_t saved_limit_;
  support::Loopback loopback_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
};

// One head holds most of the budget; a second, on the other thread, stops reading once the
// budget is past its limit (its bytes stay in the kernel) while an ordinary request on its
// thread is answered; once the first head is answered, its bytes come back on the first thread
// and the second reads on, on its own thread, to the end its client sent meanwhile.
TEST_F(Budget, AWaitingHeadIsResumedByAGiveBackOnAnotherThread) {
  budget().set_limit(150'000);
  auto [a, a_server] = connect(0);
  send_all(a, long_head("/a"));
  ASSERT_TRUE(eventually(
      [&, a_server = a_server] { return all_read(a_server) && budget().held() >= 100'000; }));
  auto [b, b_server] = connect(1);
  send_all(b, long_head("/b", 400'000));
  ASSERT_TRUE(eventually([&] { return budget().waiting() == 1; })) << "the second did not wait";
  int left = unread(b_server);
  EXPECT_GT(left, 0) << "the waiting connection read all it was sent";

  auto [c, c_server] = connect(1);
  send_all(c, get("/c"));
  EXPECT_EQ(body_of_reply(c), reply("/c")) << "an ordinary request waited";
  send_all(b, end);
  EXPECT_EQ(unread(b_server), left + static_cast<int>(end.size()))
      << "the waiting connection went on reading";

  send_all(a, end);
  EXPECT_EQ(body_of_reply(a), reply("/a"));
  EXPECT_EQ(thread_that_answered("/a"), thread_of(0));
  EXPECT_EQ(body_of_reply(b), reply("/b")) << "the waiting one did not go on";
  EXPECT_EQ(thread_that_answered("/b"), thread_of(1)) << "resumed on the wrong thread";
  EXPECT_TRUE(eventually([&] { return budget().held() == 0; })) << budget().held();
}

// Clients that hold a few bytes each (one byte, or an unfinished request line) are charged what
// they hold: however many they are, complete long heads on both threads are read and answered.
TEST_F(Budget, ClientsHoldingFewBytesDoNotHoldUpCompleteLongHeads) {
  struct Case {
    const char *name;
    std::string held;
    int holders;
  };
  const Case cases[] = {
      {"one byte", "G", 60},
      {"an unfinished request line", "GET /" + std::string(20'000, 'l'), 30},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Room for the holders and two long heads at a time.
    budget().set_limit(c.holders * c.held.size() * 3 / 2 + 300'000);
    std::vector<std::pair<int, int>> holders, heads;
    for (int i = 0; i < c.holders; ++i) {
      holders.push_back(connect(i % loop_count));
      send_all(holders.back().first, c.held);
    }
    for (auto &[client, server] : holders)
      ASSERT_TRUE(eventually([&, server = server] { return all_read(server); }));
    for (int i = 0; i < 10; ++i) {
      heads.push_back(connect(i % loop_count));
      send_all(heads.back().first, long_head("/" + std::to_string(i)) + std::string(end));
    }
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(body_of_reply(heads[static_cast<std::size_t>(i)].first),
                reply("/" + std::to_string(i)));
    for (auto &[client, server] : heads)
      ::shutdown(client, SHUT_WR);
    EXPECT_TRUE(eventually([&] { return budget().held() <= c.holders * c.held.size() * 3 / 2; }))
        << "charged " << budget().held() << " for " << c.holders << " holders of " << c.held.size()
        << " bytes";
    for (auto &[client, server] : holders)
      ::shutdown(client, SHUT_WR);
    EXPECT_TRUE(eventually([&] { return budget().held() == 0; })) << budget().held();
  }
}

// A kept connection's second long head is read under the budget like its first: the first one,
// alone and longer than the limit, ran past it; once another connection holds most of the
// budget, the second waits. Between them, small requests take no large block each.
TEST_F(Budget, EachLongHeadOnAKeptConnectionIsUnderTheBudget) {
  budget().set_limit(150'000);
  auto [k, k_server] = connect(0);
  send_all(k, long_head("/first", 400'000) + std::string(end));
  EXPECT_EQ(body_of_reply(k), reply("/first"));
  auto large = support::large_allocations();
  for (int i = 0; i < 100; ++i) {
    send_all(k, get("/small"));
    ASSERT_EQ(body_of_reply(k), reply("/small"));
  }
  EXPECT_LE(support::large_allocations() - large, 5u) << "large blocks for 100 small requests";

  auto [h, h_server] = connect(1);
  send_all(h, long_head("/h"));
  ASSERT_TRUE(eventually(
      [&, h_server = h_server] { return all_read(h_server) && budget().held() >= 100'000; }));
  send_all(k, long_head("/second", 400'000));
  ASSERT_TRUE(eventually([&] { return budget().waiting() == 1; }));
  EXPECT_GT(unread(k_server), 0) << "the second long head was read past the limit";
  send_all(h, end);
  EXPECT_EQ(body_of_reply(h), reply("/h"));
  EXPECT_TRUE(eventually([&, k_server = k_server] { return all_read(k_server); }));
  send_all(k, end);
  EXPECT_EQ(body_of_reply(k), reply("/second"));
}

// Bytes given back let every waiting connection whose ask fits go on, in order, past one that
// cannot fit yet: a long redirect's reply (13 bytes per byte of its target while it is built)
// waits first in the queue while a client leaves another such reply unread, and a shorter one
// behind it goes on, on the other thread, once that client reads. Meanwhile a head runs, its
// client idle, so that nobody else may run: only a give-back lets anyone go on.
TEST_F(Budget, AGiveBackPassesAnAskThatCannotFitFirstInTheQueue) {
  budget().set_limit(9'000'000);
  auto [unread_reply, u_server] = connect(0);
  int small = 64 * 1024;
  ::setsockopt(u_server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(unread_reply, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  send_all(unread_reply, long_redirect());
  // Once built, only what the socket has not taken is charged.
  ASSERT_TRUE(eventually([&, u_server = u_server] {
    return all_read(u_server) && budget().held() > 4'000'000 && budget().held() < 7'000'000;
  })) << "the reply was not held: "
      << budget().held();
  auto unread_held = budget().held();

  budget().set_limit(unread_held + 100'000); // no room for its reads: it waits, and runs
  auto [k, k_server] = connect(1);
  send_all(k, long_head("/k", 1'000'000));
  ASSERT_TRUE(eventually([&, k_server = k_server] { return all_read(k_server); }));
  budget().set_limit(9'000'000);
  auto [first, first_server] = connect(0);
  send_all(first, long_redirect());
  ASSERT_TRUE(eventually([&, first_server = first_server] {
    return all_read(first_server) && budget().waiting() == 1;
  }));

  // Room now for the shorter reply only once the unread one has gone.
  constexpr std::size_t shorter = 300'000;
  budget().set_limit(budget().held() + unread_held / 4);
  auto [second, second_server] = connect(1);
  send_all(second, long_redirect(shorter));
  ASSERT_TRUE(eventually([&] { return budget().waiting() == 2; }));

  std::string got;
  char buf[65536];
  ASSERT_TRUE(eventually([&, unread_reply = unread_reply] {
    for (ssize_t n = 0; (n = ::recv(unread_reply, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    return got.size() > 6'000'000 && got.ends_with("0\r\n\r\n");
  })) << got.size();
  auto body = body_of_reply(second);
  EXPECT_GT(body.size(), 5 * shorter) << body.substr(0, 100);
  EXPECT_EQ(budget().waiting(), 1u) << "the one that cannot fit went on";
  ::shutdown(k, SHUT_WR); // the first goes on once nothing else is held
  EXPECT_GT(body_of_reply(first, 10s).size(), 5'000'000u);
}

// Long heads on both threads, far more than the limit holds: the process passes its limit by
// one long head at most (beside what each connection's reads leave before it can stop), and
// every head is answered.
TEST_F(Budget, TheProcessPassesItsLimitByOneHeadAtMost) {
  constexpr std::size_t limit = 200'000;
  constexpr int connections = 8;
  budget().set_limit(limit);
  budget().reset_peak();
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < connections; ++i)
    pairs.push_back(connect(i % loop_count));
  for (int i = 0; i < connections; ++i)
    send_all(pairs[static_cast<std::size_t>(i)].first,
             long_head("/" + std::to_string(i), 1'000'000) + std::string(end));
  for (int i = 0; i < connections; ++i)
    EXPECT_EQ(body_of_reply(pairs[static_cast<std::size_t>(i)].first, 10s),
              reply("/" + std::to_string(i)));
  EXPECT_LE(budget().peak(), limit + max_held_head + connections * held_read_size);
}

// With a budget that holds nothing, heads that go on are still answered one at a time: when all
// that is charged belongs to connections waiting, the first of them goes on.
TEST_F(Budget, HeadsGoOnWhenAllThatIsHeldIsTheWaitingOnes) {
  budget().set_limit(1);
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < 4; ++i)
    pairs.push_back(connect(i % loop_count));
  for (auto &[client, server] : pairs)
    send_all(client, long_head("/x"));
  ASSERT_TRUE(eventually([&] { return budget().waiting() >= 3; }));
  for (auto &[client, server] : pairs)
    send_all(client, end);
  for (auto &[client, server] : pairs)
    EXPECT_EQ(body_of_reply(client, 10s), reply("/x"));
}

// The same budget through one loop whose rounds the test runs itself, for what must be seen
// round by round: how much a long head reads in a turn, and who goes on at which give-back.
class BudgetRounds : public ::testing::Test {
protected:
  BudgetRounds() : saved_limit_(MemoryBudget::process().limit()) {}
  ~BudgetRounds() override {
    loop_.reset();
    EXPECT_EQ(MemoryBudget::process().held(), 0u) << "charged once every connection has ended";
    MemoryBudget::process().set_limit(saved_limit_);
  }

  std::pair<int, int> connect() {
    auto [client, server] = loopback_.open(1 << 20);
    serve_connection(Stream(server), support::echo_router());
    return {client, server};
  }

  // A new connection that has sent the unended long head of `path`, as far as the loop reads it.
  std::pair<int, int> holding(std::string_view path, std::size_t size = 100'000) {
    auto pair = connect();
    Budget::send_all(pair.first, long_head(path, size));
    rounds();
    return pair;
  }

  void rounds(int n = 20) {
    for (int i = 0; i < n; ++i)
      loop_->round(1);
  }

  static std::string take(int client) {
    std::string got;
    char buf[65536];
    for (ssize_t n = 0; (n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

  static std::string body_of(const std::string &got) {
    if (got.empty())
      return "(nothing)";
    std::string_view rest = got;
    return support::read_response(rest, support::Bodiless::no).body;
  }

  static int unread(int server) { return Budget::unread(server); }

  std::optional<EventLoop> loop_{std::in_place};

private:
  std::size_t saved_limit_;
  support::Loopback loopback_;
};

// A long head reads once per turn: a round costs about one read per ready connection, however
// many long heads flow in, and a small request ready in the same round is answered in it.
TEST_F(BudgetRounds, ALongHeadReadsOncePerTurn) {
  auto [a, a_server] = connect();
  auto head = long_head("/a", 600'000);
  Budget::send_all(a, head);
  auto [c, c_server] = connect();
  Budget::send_all(c, get("/c"));
  rounds(1);
  EXPECT_EQ(body_of(take(c)), reply("/c"));
  // Its first read, then one more once it holds a long head.
  EXPECT_GE(unread(a_server), static_cast<int>(head.size()) - 2 * 65536)
      << "the long head read on in its turn";
  rounds();
  EXPECT_EQ(unread(a_server), 0) << "the long head did not go on in the next rounds";
  Budget::send_all(a, end);
  rounds();
  EXPECT_EQ(body_of(take(a)), reply("/a"));
}

// However the connection holding most of the budget ends, it gives back what it held and the
// one waiting goes on: its client goes away, or a failure (an allocation, here) ends it.
TEST_F(BudgetRounds, HoweverTheHolderEndsTheWaitingOneGoesOn) {
  for (bool failure : {false, true}) {
    SCOPED_TRACE(failure ? "ended by a failure" : "its client went away");
    MemoryBudget::process().set_limit(150'000);
    auto [a, a_server] = holding("/a");
    auto [b, b_server] = holding("/b", 400'000);
    ASSERT_EQ(MemoryBudget::process().waiting(), 1u);
    if (failure) {
      Budget::send_all(a, end);
      testing::internal::CaptureStderr(); // the failure's report
      support::fail_allocations(1);       // answering the head
      rounds(1);
      support::fail_allocations(0);
      rounds();
      auto report = testing::internal::GetCapturedStderr();
      ASSERT_NE(report.find("std::bad_alloc"), std::string::npos) << "nothing failed: " << report;
    } else {
      ::shutdown(a, SHUT_WR);
      rounds();
    }
    EXPECT_EQ(unread(b_server), 0) << "the waiting connection still waits";
    Budget::send_all(b, end);
    rounds();
    EXPECT_EQ(body_of(take(b)), reply("/b"));
    ::shutdown(b, SHUT_WR);
    rounds();
    EXPECT_EQ(MemoryBudget::process().held(), 0u) << "bytes charged after both ended";
  }
}

// Waiting connections go on in the order they stopped: when the holder's bytes come back, the
// first to have stopped reads its head on, and those behind it wait; each is answered in turn.
TEST_F(BudgetRounds, WaitingConnectionsGoOnInTheOrderTheyStopped) {
  MemoryBudget::process().set_limit(150'000);
  auto [first, first_server] = holding("/0");
  std::vector<std::pair<int, int>> waiting;
  for (int i = 1; i <= 3; ++i)
    waiting.push_back(holding("/" + std::to_string(i), 400'000));
  ASSERT_EQ(MemoryBudget::process().waiting(), 3u);

  Budget::send_all(first, end);
  rounds();
  EXPECT_EQ(body_of(take(first)), reply("/0"));
  for (std::size_t j = 0; j < waiting.size(); ++j)
    EXPECT_EQ(unread(waiting[j].second) == 0, j == 0) << "connection " << j + 1;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    Budget::send_all(waiting[i].first, end);
    rounds(100);
    EXPECT_EQ(body_of(take(waiting[i].first)), reply("/" + std::to_string(i + 1)));
  }
}

} // namespace
} // namespace http
