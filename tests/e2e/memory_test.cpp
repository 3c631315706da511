// Memory taken for a large request goes back once the request is done: after each kind of large
// request, sent on several connections at once, answered and closed, the server's resident
// memory returns to where it stood once warmed up by ordinary requests. Each test prints its
// figures on a line starting with "[ figures  ]".
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int connections = 8;
constexpr long allowed_kib = 2048; // above the warmed-up level, 2 s after the last close
constexpr auto allowed_time = 2s;

const std::string long_redirect = get("//" + std::string(1'000'000, '&')); // a reply of 6 MB
const std::string long_path = "/" + std::string(1'000'000, 'e');
const std::string big_field = "X-Big: " + std::string(1'000'000, 'h') + "\r\n";

void expect_redirect(const Response &r) {
  EXPECT_EQ(r.status(), 301);
  EXPECT_GT(r.body.size(), 5'000'000u);
}

// Reads until the server closes, a little at a time through a small receive buffer, so that
// most of the reply waits in the server. Returns the bytes read.
std::size_t read_slowly(Client &c) {
  int small = 64 * 1024;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::size_t total = 0;
  char buf[64 * 1024];
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0)
      return total;
    if (n > 0)
      total += static_cast<std::size_t>(n);
  }
  ADD_FAILURE() << "the reply did not end within 30 s";
  return total;
}

// One kind of large request: what one connection sends and reads, `requests` times in a row
// (the last of them, for kinds that end the connection).
struct Kind {
  const char *name;
  int requests;
  std::function<void(Client &)> one;
};

// A 6 MB reply takes a while for a client to read here: twice on each connection is enough.
const Kind kinds[] = {
    {"LongRedirect", 2,
     [](Client &c) {
       c.send(long_redirect);
       expect_redirect(c.read_response(false, 30s));
     }},
    {"LongEchoedPath", 4,
     [](Client &c) {
       c.send(get(long_path));
       EXPECT_EQ(c.read_response(false, 30s).body, reply(long_path));
     }},
    {"HeadNearTheLimit", 4,
     [](Client &c) {
       c.send(get("/head", big_field));
       EXPECT_EQ(c.read_response(false, 30s).body, reply("/head"));
     }},
    {"HeadOverTheLimit", 1,
     [](Client &c) {
       c.send("GET /over HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1'100'000, 'h'));
       EXPECT_EQ(c.read_response(false, 30s).status(), 431);
       EXPECT_TRUE(c.closed(5s));
     }},
    {"UnreadBody", 4,
     [](Client &c) {
       c.send(support::post("/body", "Content-Length: 204800\r\n") + std::string(204'800, 'b'));
       EXPECT_EQ(c.read_response(false, 30s).body, reply("/body"));
     }},
    {"UnreadBodyTooLongToDrop", 1,
     [](Client &c) {
       c.send(support::post("/big", "Content-Length: 8000000\r\n") + std::string(8'000'000, 'b'));
       auto r = c.read_response(false, 30s);
       EXPECT_EQ(r.body, reply("/big"));
       EXPECT_EQ(r.field("Connection"), "close");
       EXPECT_TRUE(c.closed(5s));
     }},
    {"LongRedirectReadSlowly", 1,
     [](Client &c) {
       c.send(get("//" + std::string(1'000'000, '&'), "Connection: close\r\n"));
       EXPECT_GT(read_slowly(c), 6'000'000u);
     }},
};

void PrintTo(const Kind &kind, std::ostream *os) {
  *os << kind.name;
}

class LargeRequests : public ::testing::TestWithParam<Kind> {};

// Under a sanitizer the requests are still sent and answered (the sanitizer watches the server
// handle them), but freed memory is held aside and shadowed there: resident memory does not
// follow the program's own, and is not checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool rss_follows_the_program = false;
#else
constexpr bool rss_follows_the_program = true;
#endif

TEST_P(LargeRequests, GiveTheirMemoryBack) {
  if (windows_program())
    GTEST_SKIP() << "a Windows program's memory is Wine's to manage; /proc shows Wine's figures";
  ServerOptions options;
  options.stdout_discarded = true; // megabyte log lines
  Server server(options);

  // Warm-up: ordinary requests on as many connections, so that each thread has served some.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < connections; ++i)
    clients.push_back(std::make_unique<Client>());
  for (int round = 0; round < 50; ++round) {
    for (auto &c : clients)
      c->send(get("/warm/" + std::to_string(round)));
    for (auto &c : clients)
      ASSERT_EQ(c->read_response().status(), 200);
  }
  auto warm = proc::settled_rss_kib(server.pid());

  // The large requests, on every connection at once; each connection is closed once done.
  std::atomic<int> running = connections;
  std::vector<std::thread> threads;
  for (auto &c : clients)
    threads.emplace_back([&, c = c.get()] {
      try {
        for (int i = 0; i < GetParam().requests; ++i)
          GetParam().one(*c);
      } catch (const std::exception &e) {
        ADD_FAILURE() << e.what();
      }
      --running;
    });
  long peak = warm;
  while (running > 0) {
    peak = std::max(peak, proc::rss_kib(server.pid()));
    std::this_thread::sleep_for(5ms);
  }
  for (auto &t : threads)
    t.join();
  clients.clear();

  auto closed = Clock::now();
  EXPECT_EQ(fetch(get("/after")).body, reply("/after"));
  if (!rss_follows_the_program)
    GTEST_SKIP() << "answered; resident memory not checked under a sanitizer";

  long rss = proc::rss_kib(server.pid());
  peak = std::max(peak, rss);
  while (rss > warm + allowed_kib && Clock::now() - closed < allowed_time) {
    std::this_thread::sleep_for(10ms);
    rss = proc::rss_kib(server.pid());
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
  EXPECT_LE(rss, warm + allowed_kib)
      << "RSS " << warm << " KiB warmed up, " << peak << " KiB at most, still " << rss << " KiB "
      << took.count() << " ms after the last close";
  std::printf("[ figures  ] %s on %d connections: server RSS %ld KiB warmed up, %ld KiB at most, "
              "%ld KiB %ld ms after the last close\n",
              GetParam().name, connections, warm, peak, rss, static_cast<long>(took.count()));
}

INSTANTIATE_TEST_SUITE_P(Memory, LargeRequests, ::testing::ValuesIn(kinds),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e
