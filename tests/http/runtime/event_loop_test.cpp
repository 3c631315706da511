// One thread's event loop driven round by round over loopback connections, each served by a
// connection task: what the loop holds and hands on when a round meets a failure, when a client
// never stops sending, and when the loop itself ends. On Linux and on Windows, but for the cases
// marked POSIX-only (allocations that fail on demand, and a round's share of the work: see each).
#include "http/runtime/event_loop.hpp"

#ifndef _WIN32
#include <netinet/tcp.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/runtime/connection.hpp"
#include "tests/support/accepted.hpp"
#include "tests/support/echo.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/requests.hpp"
#include "tests/support/responses.hpp"
#ifndef _WIN32
#include "tests/support/failing_allocations.hpp"
#endif

namespace http {
namespace {

using support::get;
using support::reply;
namespace net = support::net;

// Windows cannot say cheaply what the client has acknowledged (Stream::reply_at_risk): there
// every close lingers, not only those whose reply is at risk.
#ifdef _WIN32
constexpr bool every_close_lingers = true;
#else
constexpr bool every_close_lingers = false;
#endif

// A loopback connection: the test's end, and the server's (served by a task on the loop).
using Pair = support::Loopback::Pair;

class Loop : public ::testing::Test {
protected:
  ~Loop() override { loop_.reset(); }

  // A new connection whose server side is not served yet; `buffer` as Loopback::open's.
  Pair open_pair(int buffer = 0) { return loopback_.open(buffer); }

  // A new connection served on the loop.
  Pair connect(int buffer = 0) {
    auto p = open_pair(buffer);
    serve_connection(Stream(support::accepted(*loop_, p.server)), support::echo_router());
    return p;
  }

  // Runs rounds until done() or a second has gone by; returns done().
  template <class Done> bool rounds_until(Done done) {
    for (int i = 0; i < 100 && !done(); ++i)
      loop_->round(10);
    return done();
  }

  // Reads what has arrived on the client's end into `got`; false once the server has ended the
  // connection (its end of output, or a reset).
  static bool take(support::Fd client, std::string &got) {
    char buf[65536];
    for (;;) {
      auto n = net::recv(client, buf, sizeof buf);
      if (n > 0)
        got.append(buf, static_cast<std::size_t>(n));
      else
        return n < 0 && net::would_block();
    }
  }

  static void send_all(support::Fd client, std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = net::send(client, bytes);
      ASSERT_GT(n, 0) << "the client's send buffer is full";
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  static int queued_at(support::Fd server) { return net::queued(server); }
  static bool is_open(support::Fd fd) { return net::is_open(fd); }

  // The client ends its connection with a reset (and unread input is thrown away).
  void reset(support::Fd client) { loopback_.reset(client); }

  // The bodies of the responses in `got`.
  static std::vector<std::string> bodies(std::string_view got) {
    std::vector<std::string> out;
    while (!got.empty())
      out.push_back(support::read_response(got, support::Bodiless::no).body);
    return out;
  }

  // Nothing of the connection is left on the server's side: no task, nothing lingering, and its
  // descriptor closed.
  void expect_all_closed(const Pair &p) {
    EXPECT_EQ(loop_->tasks(), 0u);
    EXPECT_EQ(loop_->lingering(), 0u);
    EXPECT_FALSE(is_open(p.server)) << "descriptor " << p.server << " left open";
  }

  support::Loopback loopback_;
  std::optional<EventLoop> loop_{std::in_place};
};

#ifndef _WIN32
// Standard error, while it exists, goes to a file the test reads.
class CapturedStderr {
public:
  CapturedStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() const {
    std::string s;
    char buf[4096];
    for (off_t at = 0;;) {
      auto n = ::pread(::fileno(file_), buf, sizeof buf, at);
      if (n <= 0)
        return s;
      s.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

private:
  std::FILE *file_;
  int saved_;
};
#endif

// A task that runs to its end on its own (nothing holds its frame), and one that waits for its
// turn once, then notes that it was resumed.
struct Probe {
  struct promise_type {
    Probe get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}
  };
};
struct NextTurn {
  EventLoop &loop;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { loop.defer(h); }
  void await_resume() const noexcept {}
};
#ifndef _WIN32
Probe resumed_at_next_turn(EventLoop &loop, bool &resumed) {
  co_await NextTurn{loop};
  resumed = true;
}
#endif

#ifndef _WIN32
// POSIX-only: allocations that fail on demand replace operator new (failing_allocations.cpp),
// and the report is read from descriptor 2.
// A round whose allocations fail, with a task waiting for its turn and a request waiting to be
// read: with edge-triggered events, an event taken from the kernel and then dropped would never
// come again, and its connection would wait for ever. Every event reaches its task; the task
// that met the failure is reported on standard error and closed, and nothing else is lost.
TEST_F(Loop, ARoundWhoseAllocationsFailLosesNoEventAndCostsOnlyTheTaskThatFailed) {
  auto a = connect();
  std::string got;
  send_all(a.client, get("/warm"));
  ASSERT_TRUE(
      rounds_until([&] { return take(a.client, got), got.find(reply("/warm")) != got.npos; }));
  got.clear();

  bool resumed = false;
  resumed_at_next_turn(*loop_, resumed);
  send_all(a.client, get("/during"));
  {
    CapturedStderr err;
    support::fail_allocations(1);
    loop_->round(100);
    support::fail_allocations(0);
    bool open = true;
    EXPECT_TRUE(rounds_until([&] {
      open = take(a.client, got);
      return !open || got.find(reply("/during")) != got.npos;
    })) << "the request was neither answered nor its connection closed";
    if (!open) {
      EXPECT_NE(err.text().find("http: connection closed after an error: std::bad_alloc\n"),
                std::string::npos)
          << err.text();
    }
  }
  EXPECT_TRUE(resumed) << "a task waiting for its turn was lost";

  // The loop goes on serving.
  auto b = connect();
  send_all(b.client, get("/after"));
  std::string got_b;
  EXPECT_TRUE(rounds_until(
      [&] { return take(b.client, got_b), got_b.find(reply("/after")) != got_b.npos; }));
}

// POSIX-only: a round here is one epoll wait and the turns it finds. A round on Windows runs the
// io_context until nothing is ready, each turn included; lingering_windows_test shows the turns
// there.
// A closing connection drops what the client still sends (so that the close does not reset the
// connection under the reply), a turn's share at a time: a client that never stops sending
// does not keep the thread from its other connections.
TEST_F(Loop, ALingeringCloseDropsATurnsShareAtATime) {
  constexpr int piled_up = 2 << 20;
  auto c = connect(2 * piled_up);
  // Too long a body to drop: answered, then the connection closes, and lingers.
  send_all(c.client, support::post("/big", "Content-Length: 100000000\r\n"));
  send_all(c.client, std::string(piled_up, 'x'));
  // Loopback hands the bytes over at once; the loop has not run yet.
  for (int i = 0; i < 100 && queued_at(c.server) < piled_up; ++i)
    ::usleep(1000);
  int before = queued_at(c.server);
  if (before < int(turn_share) * 2)
    GTEST_SKIP() << "the socket buffers hold only " << before
                 << " bytes (SO_RCVBUFFORCE needs root)";

  auto b = connect();
  send_all(b.client, get("/meanwhile"));
  loop_->round(0);
  int after = queued_at(c.server);
  EXPECT_GT(after, 0) << "one round dropped all " << before << " bytes";
  // The request's own read (64 KiB at most), and a turn's share of dropping.
  EXPECT_LE(before - after, 64 * 1024 + int(turn_share));
  std::string got_b;
  take(b.client, got_b);
  EXPECT_NE(got_b.find(reply("/meanwhile")), std::string::npos) << "the other connection waited";

  // The rest is dropped over the next rounds, and the connection ends once the client does.
  ASSERT_TRUE(rounds_until([&] { return queued_at(c.server) == 0; }));
  ::shutdown(c.client, SHUT_WR);
  std::string got;
  EXPECT_TRUE(rounds_until([&] { return !take(c.client, got) && !is_open(c.server); }));
  EXPECT_NE(got.find(reply("/big")), std::string::npos) << got;
}
#endif

// A loop that ends closes everything it holds: its connections, wherever their tasks wait (for
// input, in the middle of a head, lingering), and the connections handed to it but not started.
TEST_F(Loop, EndingALoopClosesEveryConnectionItHolds) {
  auto idle = connect();
  send_all(idle.client, get("/idle"));
  auto partial = connect();
  send_all(partial.client, "GET /half HTTP/1.1\r\nHo");
  auto lingering = connect();
  send_all(lingering.client, support::post("/big", "Content-Length: 100000000\r\n") + "body");
  std::string got;
  ASSERT_TRUE(rounds_until([&] { return take(idle.client, got), !got.empty(); }));
  EXPECT_EQ(loop_->tasks(), 3u);     // two connections, and one lingering close
  EXPECT_EQ(loop_->lingering(), 1u); // its connection's task is over

  auto handed = open_pair();
  loop_->stop();
  // Arrives once the loop has stopped: never started.
  loop_->hand_over(support::accepted(*loop_, handed.server));

  loop_.reset();
  for (auto p : {idle, partial, lingering, handed}) {
    EXPECT_FALSE(is_open(p.server)) << "descriptor " << p.server << " left open";
    std::string rest;
    EXPECT_FALSE(take(p.client, rest)) << "the client's connection is still open";
  }
}

// How a connection ends, from the client's side: the replies it gets, whether the server
// lingers after its last reply, and that the server keeps nothing of it afterwards.
TEST_F(Loop, EveryEndingClosesTheServersSideAndKeepsTheRepliesSent) {
  enum class Then { fin, stay, reset };
  struct Row {
    const char *name;
    std::string sent;
    Then then;                        // after sending
    std::vector<std::string> replies; // the paths answered, in order
    bool lingers;                     // once it has answered, until the client closes
  };
  const Row rows[] = {
      {"FIN after a request", get("/a") + get("/b"), Then::fin, {"/a", "/b"}, false},
      {"FIN in the middle of a head",
       get("/a") + "GET /half HTTP/1.1\r\nHo",
       Then::fin,
       {"/a"},
       false},
      {"reset", get("/a") + "GET /b", Then::reset, {}, false},
      {"Connection: close",
       get("/a", "Connection: close\r\n") + get("/unread"),
       Then::stay,
       {"/a"},
       true},
      // An HTTP/1.0 client sends nothing after its request: closed at once once the reply is in.
      {"HTTP/1.0", support::get10("/a"), Then::stay, {"/a"}, false},
      {"a body too large to drop",
       support::post("/big", "Content-Length: 100000000\r\n") + "body",
       Then::stay,
       {"/big"},
       true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    auto c = connect();
    send_all(c.client, row.sent);
    if (row.then == Then::fin)
      net::shut_send(c.client);
    if (row.then == Then::reset) {
      reset(c.client);
      EXPECT_TRUE(rounds_until([&] { return loop_->tasks() == 0 && !is_open(c.server); }));
      expect_all_closed(c);
      continue;
    }
    std::string got;
    ASSERT_TRUE(rounds_until([&] { return !take(c.client, got); })) << "the server did not end it";
    std::vector<std::string> want;
    for (auto &path : row.replies)
      want.push_back(reply(path));
    EXPECT_EQ(bodies(got), want);
    EXPECT_EQ(loop_->tasks() - loop_->lingering(), 0u) << "the task goes on after the last reply";
    if (row.lingers || (every_close_lingers && row.then == Then::stay)) {
      EXPECT_EQ(loop_->lingering(), 1u);
      EXPECT_TRUE(is_open(c.server))
          << "closed before the client did: a reset may cost it the reply";
      net::shut_send(c.client);
    }
    EXPECT_TRUE(rounds_until([&] { return loop_->lingering() == 0; }));
    expect_all_closed(c);
  }
}

// A client that stops reading its replies (the server waits until the socket takes them, and
// reads nothing meanwhile), then closes: the connection ends on the server's side too.
TEST_F(Loop, AClientThatStopsReadingThenClosesLeavesNothingBehind) {
  auto c = connect();
  const std::string request = get("/" + std::string(4000, 'p'));
  std::string_view pending;
  int refused = 0;
  for (int i = 0; i < 100000 && refused < 20; ++i) {
    if (pending.empty())
      pending = request;
    auto n = net::send(c.client, pending);
    if (n > 0) {
      pending.remove_prefix(static_cast<std::size_t>(n));
      refused = 0;
    } else {
      ++refused;
    }
    loop_->round(0);
  }
  ASSERT_EQ(refused, 20) << "the server never stopped reading";
  EXPECT_EQ(loop_->tasks(), 1u);
  EXPECT_GT(queued_at(c.server), 0) << "input piles up while the replies wait";
  reset(c.client);
  EXPECT_TRUE(rounds_until([&] { return loop_->tasks() == 0; }));
  expect_all_closed(c);
}

// Lingering ends when the client closes (above) or when its time is up, whichever comes first;
// the client's own end stays open meanwhile.
TEST_F(Loop, ALingeringCloseEndsWhenItsTimeIsUp) {
  using namespace std::chrono;
  loop_.reset();
  loop_.emplace(milliseconds(100));
  auto c = connect();
  send_all(c.client, get("/a", "Connection: close\r\n") + get("/unread"));
  auto start = steady_clock::now();
  std::string got;
  ASSERT_TRUE(rounds_until([&] { return !take(c.client, got); }));
  EXPECT_EQ(bodies(got), std::vector{reply("/a")});
  ASSERT_EQ(loop_->lingering(), 1u);
  send_all(c.client, "more bytes, dropped");
  EXPECT_TRUE(rounds_until([&] { return loop_->lingering() == 0; }));
  EXPECT_GE(steady_clock::now() - start, milliseconds(100)) << "closed before its time";
  expect_all_closed(c);
}

// Bytes that come while a round runs are seen at the next round's wait; a lingering close whose
// time runs out at the end of that round still finds them unread. They must not turn the close
// into a reset: the client, which has not read its reply yet, gets all of it, then the end.
TEST_F(Loop, BytesThatComeJustBeforeALingeringDeadlineDoNotCostTheReply) {
  using namespace std::chrono;
  loop_.reset();
  loop_.emplace(milliseconds(100));
  auto c = connect();
  // The client's side holds part of the reply, the server the rest.
  net::set_int(c.client, SOL_SOCKET, SO_RCVBUF, 64 * 1024);
  const std::string large = "/" + std::string(1'000'000, 'L');
  send_all(c.client, get(large, "Connection: close\r\n"));
  ASSERT_TRUE(rounds_until([&] { return loop_->lingering() == 1; }));

  // A task's turn in the round that reaches the deadline: the client sends, the round goes on past
  // the deadline.
  auto late = [](EventLoop &loop, support::Fd client) -> Probe {
    co_await NextTurn{loop};
    net::send(client, "\r\nGET /late HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(milliseconds(150));
  };
  late(*loop_, c.client);
  loop_->round(0);
  EXPECT_EQ(loop_->lingering(), 0u);

  std::string got;
  int error = 0;
  for (auto until = steady_clock::now() + seconds(5); steady_clock::now() < until;) {
    char buf[65536];
    auto n = net::recv(c.client, buf, sizeof buf);
    if (n > 0)
      got.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || !net::would_block()) {
      error = n == 0 ? 0 : net::last_error();
      break;
    }
  }
  EXPECT_EQ(error, 0) << "the connection failed (a reset?)";
  EXPECT_EQ(bodies(got), std::vector{reply(large)});
  expect_all_closed(c);
}

// On an idle loop the wait itself must end at a lingering close's deadline: a round with no cap
// on its wait, and a silent client, is woken by nothing else. (Should the wait ignore the
// deadline, a helper thread stops the loop after 2 s, and the close is late.)
TEST_F(Loop, AnIdleLoopsWaitEndsAtALingeringDeadline) {
  using namespace std::chrono;
  loop_.reset();
  loop_.emplace(milliseconds(100));
  auto c = connect();
  send_all(c.client, get("/a", "Connection: close\r\n") + get("/unread"));
  std::string got;
  ASSERT_TRUE(rounds_until([&] { return !take(c.client, got); }));
  ASSERT_EQ(loop_->lingering(), 1u);

  std::atomic<bool> done{false}, stopped{false};
  std::thread watchdog([&] {
    for (auto until = steady_clock::now() + seconds(2); !done && steady_clock::now() < until;)
      std::this_thread::sleep_for(milliseconds(5));
    if (!done) {
      stopped = true;
      loop_->stop();
    }
  });
  auto start = steady_clock::now();
  for (int i = 0; i < 10 && loop_->lingering() > 0 && !stopped; ++i)
    loop_->round(-1);
  auto waited = steady_clock::now() - start;
  done = true;
  watchdog.join();
  EXPECT_EQ(loop_->lingering(), 0u);
  EXPECT_LT(waited, milliseconds(1500)) << "the wait outlasted the deadline";
  expect_all_closed(c);
}

// Replies on a kept connection go out at once: Nagle's algorithm is off.
TEST_F(Loop, AKeptConnectionSendsWithoutDelay) {
  auto c = connect();
  EXPECT_EQ(net::get_int(c.server, IPPROTO_TCP, TCP_NODELAY), 0) << "set before any request";
  send_all(c.client, get("/a"));
  std::string got;
  ASSERT_TRUE(rounds_until([&] { return take(c.client, got), !got.empty(); }));
  EXPECT_EQ(net::get_int(c.server, IPPROTO_TCP, TCP_NODELAY), 1);
}

#ifndef _WIN32
// POSIX-only: allocations that fail on demand.
// A hand-over that meets a full inbox which cannot grow (out of memory) closes the connection,
// whose client then sees its end at once instead of waiting for ever; the next one goes through.
TEST_F(Loop, AHandOverTheInboxCannotTakeClosesTheConnection) {
  struct : EventLoop::Starter {
    void start(Accepted socket) noexcept override {
      serve_connection(Stream(std::move(socket)), support::echo_router());
    }
  } starter;
  loop_->start_handed_over_with(starter);
  auto lost = open_pair();
  support::fail_allocations(1); // the inbox's first growth
  bool taken = loop_->hand_over(support::accepted(*loop_, lost.server));
  support::fail_allocations(0);
  EXPECT_FALSE(taken);
  EXPECT_FALSE(is_open(lost.server)) << "the descriptor of a connection nobody serves is kept";
  std::string got;
  EXPECT_TRUE(rounds_until([&] { return !take(lost.client, got); })) << "its client still waits";

  auto next = open_pair();
  EXPECT_TRUE(loop_->hand_over(next.server));
  send_all(next.client, get("/next"));
  EXPECT_TRUE(
      rounds_until([&] { return take(next.client, got), got.find(reply("/next")) != got.npos; }));
}
#endif

// A connection handed to another loop starts there, in that loop's next round, and lives there.
TEST_F(Loop, AConnectionHandedOverIsServedByTheLoopItWasHandedTo) {
  struct : EventLoop::Starter {
    void start(Accepted socket) noexcept override {
      serve_connection(Stream(std::move(socket)), support::echo_router());
    }
  } starter;
  EventLoop other;
  other.start_handed_over_with(starter);
  auto c = open_pair();
  other.hand_over(support::accepted(other, c.server));
  EXPECT_EQ(other.tasks(), 0u);
  other.round(0);
  EXPECT_EQ(other.tasks(), 1u);
  send_all(c.client, get("/there"));
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    loop_->round(0);
    other.round(10);
    take(c.client, got);
  }
  EXPECT_EQ(bodies(got), std::vector{reply("/there")});
  EXPECT_EQ(loop_->tasks(), 0u);
}

// A loop that waits for readiness is woken by a hand-over (one that is running takes its inbox
// at the end of its round, as the test above shows).
TEST_F(Loop, AHandOverWakesALoopThatWaits) {
  struct : EventLoop::Starter {
    void start(Accepted socket) noexcept override {
      serve_connection(Stream(std::move(socket)), support::echo_router());
    }
  } starter;
  EventLoop other;
  other.start_handed_over_with(starter);
  std::promise<std::size_t> started;
  auto result = started.get_future();
  std::thread waiter([&] {
    other.round(-1); // no deadline: only a wake-up ends the wait
    started.set_value(other.tasks());
  });
  // Handed over until the other thread's round ends: one arrives while it waits.
  for (int i = 0;
       i < 200 && result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i)
    other.hand_over(support::accepted(other, open_pair().server));
  bool woken = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!woken)
    other.stop(); // lets the thread go, so that the test can end
  waiter.join();
  ASSERT_TRUE(woken) << "the waiting loop was not woken by the hand-over";
  EXPECT_GE(result.get(), 1u);
}

#ifndef _WIN32
// POSIX-only, as the lingering close's share of a round above.
// Waits (5 s at most) until `done()`, running no round meanwhile: for what the kernel carries
// over loopback in its own time (a busy CPU leaves it to ksoftirqd, a window update may wait for
// a delayed acknowledgement).
template <class Done> bool arrives(Done done) {
  for (int i = 0; i < 5000 && !done(); ++i)
    ::usleep(1000);
  return done();
}

// A client that pipelines without pause gets a turn's share, then the thread's other
// connections are served: another client's request is answered in the same round. Nothing here
// waits on the timing of the kernel's loopback: both requests are in the server's sockets before
// the round, and the reply written in the round is awaited without another.
TEST_F(Loop, APipeliningClientDoesNotHoldUpAnother) {
  constexpr int piled_up = 2 << 20;
  auto a = connect(2 * piled_up);
  int big = 2 * piled_up;
  if (::setsockopt(a.client, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    GTEST_SKIP() << "SO_RCVBUFFORCE needs root";
  std::string many;
  while (many.size() < std::size_t(piled_up))
    many += get("/p");
  send_all(a.client, many);
  ASSERT_TRUE(arrives([&] { return queued_at(a.server) >= piled_up; }))
      << queued_at(a.server) << " bytes of " << piled_up << " arrived";
  auto b = connect();
  auto request = get("/meanwhile");
  send_all(b.client, request);
  ASSERT_TRUE(arrives([&] { return queued_at(b.server) == static_cast<int>(request.size()); }));
  loop_->round(0);
  std::string got_b;
  auto expected = reply("/meanwhile");
  arrives([&] { return take(b.client, got_b), got_b.ends_with(expected); });
  EXPECT_EQ(bodies(got_b), std::vector{expected}) << "the other connection waited";
  EXPECT_GT(queued_at(a.server), 0) << "one round read all of the pipelined requests";
}
#endif

} // namespace
} // namespace http
