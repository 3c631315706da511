// The budget of the bytes a thread's connections hold (budget.hpp), through one thread's event
// loop over loopback connections, with a budget small enough for a test: heads that go on over
// several reads wait for their grant, in order, while ordinary requests pass.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/runtime/budget.hpp"
#include "http/runtime/connection.hpp"
#include "http/runtime/event_loop.hpp"
#include "tests/support/echo.hpp"
#include "tests/support/failing_allocations.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/responses.hpp"

namespace http {
namespace {

using support::reply;

// A head that does not fit in one read (64 KiB), not ended yet: `end` ends it.
std::string long_head(std::string_view path) {
  return "GET " + std::string(path) +
         " HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(100'000, 'h');
}
constexpr std::string_view end = "\r\n\r\n";

// Room for one grant (the longest head and a short request line's reply) and not two.
constexpr std::size_t one_grant = 1'500'000;

class Budget : public ::testing::Test {
protected:
  Budget() : saved_limit_(ConnectionBudget::current().limit()) {}
  ~Budget() override {
    loop_.reset();
    ConnectionBudget::current().set_limit(saved_limit_);
  }

  // A new connection served on the loop: the client's end, and the server's. The whole head fits
  // in the server's receive buffer, so that a connection that stops reading leaves it there, and
  // the client sends it in one go.
  std::pair<int, int> connect() {
    auto [client, server] = loopback_.open(1 << 20);
    serve_connection(Stream(server), support::echo_router());
    return {client, server};
  }

  // A new connection that has sent the unended long head of `path`, as far as the loop reads it.
  std::pair<int, int> holding(std::string_view path) {
    auto pair = connect();
    send_all(pair.first, long_head(path));
    rounds();
    return pair;
  }

  void rounds(int n = 20) {
    for (int i = 0; i < n; ++i)
      loop_->round(1);
  }

  static void send_all(int client, std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "the client's send buffer is full";
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Sends `bytes`, running the loop's rounds whenever the socket takes no more.
  void send_with_rounds(int client, std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN)
        rounds(1);
      else if (n > 0)
        bytes.remove_prefix(static_cast<std::size_t>(n));
      else
        FAIL() << "the client could not send";
    }
  }

  // What has arrived for the client.
  static std::string take(int client) {
    std::string got;
    char buf[65536];
    for (ssize_t n = 0; (n = ::recv(client, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

  static std::string body_of(std::string_view got) {
    if (got.empty())
      return "(nothing)";
    return support::read_response(got, support::Bodiless::no).body;
  }

  // Bytes the server has not read from its end.
  static int unread(int server) {
    int n = -1;
    ::ioctl(server, FIONREAD, &n);
    return n;
  }

  std::optional<EventLoop> loop_{std::in_place};

private:
  std::size_t saved_limit_;
  support::Loopback loopback_;
};

// One head holds the grant; the next stops reading (its bytes stay in the kernel) while an
// ordinary request on a third connection is answered; once the first is answered, the second
// reads on and is answered too.
TEST_F(Budget, AHeadOverBudgetStopsReadingUntilAnotherGivesBack) {
  ConnectionBudget::current().set_limit(one_grant);
  auto [a, a_server] = holding("/a");
  auto [b, b_server] = holding("/b");
  EXPECT_EQ(ConnectionBudget::current().waiting(), 1u);
  int left = unread(b_server);
  EXPECT_GT(left, 0) << "the waiting connection read all it was sent";
  rounds();
  EXPECT_EQ(unread(b_server), left) << "the waiting connection went on reading";

  auto [c, c_server] = connect();
  send_all(c, "GET /c HTTP/1.1\r\nHost: t\r\n\r\n");
  rounds();
  EXPECT_EQ(body_of(take(c)), reply("/c")) << "an ordinary request waited";

  send_all(a, end);
  rounds();
  EXPECT_EQ(body_of(take(a)), reply("/a"));
  EXPECT_EQ(unread(b_server), 0) << "the waiting connection did not go on";
  send_all(b, end);
  rounds();
  EXPECT_EQ(body_of(take(b)), reply("/b"));
  EXPECT_EQ(ConnectionBudget::current().waiting(), 0u);
  EXPECT_EQ(ConnectionBudget::current().held(), 0u) << "bytes charged after every head ended";
}

// A long head reads once per turn: a round costs about one read per ready connection, however
// many long heads flow in, and a small request ready in the same round is answered in it.
TEST_F(Budget, ALongHeadReadsOncePerTurn) {
  auto [a, a_server] = connect();
  auto head = long_head("/a") + std::string(500'000, 'h');
  send_all(a, head);
  auto [c, c_server] = connect();
  send_all(c, "GET /c HTTP/1.1\r\nHost: t\r\n\r\n");
  rounds(1);
  EXPECT_EQ(body_of(take(c)), reply("/c"));
  // Its first read, then one more once it has its grant.
  EXPECT_GE(unread(a_server), static_cast<int>(head.size()) - 2 * 65536)
      << "the long head read on in its turn";
  rounds();
  EXPECT_EQ(unread(a_server), 0) << "the long head did not go on in the next rounds";
  send_all(a, end);
  rounds();
  EXPECT_EQ(body_of(take(a)), reply("/a"));
}

// A grant that cannot fit yet does not hold up the smaller ones behind it: while a client leaves
// a long redirect unread (its reply held), a second such request waits, and a long head that
// came after it goes on and is answered.
TEST_F(Budget, AGrantThatCannotFitYetDoesNotHoldUpSmallerOnes) {
  auto request = "GET //" + std::string(1'000'000, '&') + " HTTP/1.1\r\nHost: t\r\n\r\n";
  // Room for one such request's grant (about 14 MB) and a little more.
  ConnectionBudget::current().set_limit(15'500'000);
  auto [unread_reply, r_server] = connect();
  send_with_rounds(unread_reply, request);
  rounds();
  ASSERT_GT(ConnectionBudget::current().held(), 1'500'000u) << "the reply was not held";
  auto [second, second_server] = connect();
  send_with_rounds(second, request.substr(0, 100'000));
  rounds();
  ASSERT_EQ(ConnectionBudget::current().waiting(), 1u);

  auto [h, h_server] = holding("/h");
  EXPECT_EQ(unread(h_server), 0) << "the long head waited behind a grant that cannot fit";
  send_all(h, end);
  rounds();
  EXPECT_EQ(body_of(take(h)), reply("/h"));
  EXPECT_EQ(ConnectionBudget::current().waiting(), 1u);
}

// However the connection holding the grant ends, it gives back what it held and the one
// waiting goes on: its client goes away, or a failure (an allocation, here) ends it.
TEST_F(Budget, HoweverTheHolderEndsTheWaitingOneGoesOn) {
  for (bool failure : {false, true}) {
    SCOPED_TRACE(failure ? "ended by a failure" : "its client went away");
    ConnectionBudget::current().set_limit(one_grant);
    auto [a, a_server] = holding("/a");
    auto [b, b_server] = holding("/b");
    ASSERT_EQ(ConnectionBudget::current().waiting(), 1u);
    if (failure) {
      send_all(a, end);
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
    EXPECT_EQ(ConnectionBudget::current().waiting(), 0u) << "the waiting connection still waits";
    send_all(b, end);
    rounds();
    EXPECT_EQ(body_of(take(b)), reply("/b"));
    ::shutdown(b, SHUT_WR);
    rounds();
    EXPECT_EQ(ConnectionBudget::current().held(), 0u) << "bytes charged after both ended";
  }
}

// Waiting connections go on in the order they stopped, one grant at a time.
TEST_F(Budget, WaitingConnectionsGoOnInTheOrderTheyStopped) {
  ConnectionBudget::current().set_limit(one_grant);
  auto [first, first_server] = connect();
  send_all(first, long_head("/0"));
  rounds();
  std::vector<std::pair<int, int>> waiting;
  for (int i = 1; i <= 3; ++i) {
    waiting.push_back(connect());
    send_all(waiting.back().first, long_head("/" + std::to_string(i)));
    rounds();
  }
  ASSERT_EQ(ConnectionBudget::current().waiting(), 3u);

  send_all(first, end);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    rounds();
    for (std::size_t j = i; j < waiting.size(); ++j)
      EXPECT_EQ(unread(waiting[j].second) == 0, j == i)
          << "connection " << j + 1 << ", at the turn of " << i + 1;
    send_all(waiting[i].first, end);
    rounds();
    EXPECT_EQ(body_of(take(waiting[i].first)), reply("/" + std::to_string(i + 1)));
  }
}

// With a budget that holds nothing, heads that go on are still answered one at a time: when all
// that is charged belongs to connections waiting for their grant, the first of them goes on.
TEST_F(Budget, HeadsGoOnWhenAllThatIsHeldIsTheWaitingOnes) {
  ConnectionBudget::current().set_limit(1);
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < 3; ++i)
    pairs.push_back(connect());
  // Each leaves the start of its head held before any asks for more.
  for (auto &[client, server] : pairs)
    send_all(client, long_head("/x").substr(0, 1000));
  rounds();
  for (auto &[client, server] : pairs)
    send_all(client, long_head("/x").substr(1000));
  rounds();
  for (auto &[client, server] : pairs)
    send_all(client, end);
  rounds(60);
  for (auto &[client, server] : pairs)
    EXPECT_EQ(body_of(take(client)), reply("/x"));
}

} // namespace
} // namespace http
