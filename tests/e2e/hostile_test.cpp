// Clients that misbehave: a head sent a byte at a time, a reply that is never read, thousands of
// idle connections, thousands of connections reset halfway. Everyone else must be served
// without delay meanwhile, and afterwards the server must still answer, its memory given back.
// Each test prints its figures on lines starting with "[ figures  ]".
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using proc::rss_kib;
using proc::settled_rss_kib;

long ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Well-behaved clients, one request per connection: how many were served and the slowest answer.
struct Others {
  int served = 0;
  Clock::duration worst{};

  void fetch_one() {
    auto start = Clock::now();
    auto r = fetch(get("/other"));
    worst = std::max(worst, Clock::now() - start);
    EXPECT_EQ(r.body, "You requested the path: /other\n");
    ++served;
  }
};

bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// Closes with a reset (RST) instead of an orderly end of input (FIN).
void reset(std::unique_ptr<Client> &c) {
  linger abort{1, 0};
  ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  c.reset();
}

TEST(Hostile, HeadSentAByteEvery50msHoldsUpNoOne) {
  Server server;
  Client slow;
  auto request = get("/slow");
  std::thread trickle([&] {
    for (char c : request) {
      slow.send(std::string_view(&c, 1));
      std::this_thread::sleep_for(50ms);
    }
  });
  Others others;
  auto start = Clock::now();
  auto trickle_time = 50ms * static_cast<int>(request.size());
  while (Clock::now() - start < trickle_time - 200ms)
    others.fetch_one();
  trickle.join();
  EXPECT_EQ(slow.read_response().body, "You requested the path: /slow\n");
  EXPECT_LT(others.worst, 500ms);
  std::printf("[ figures  ] slow head of %zu bytes over %ld ms; meanwhile %d others served, "
              "slowest in %ld ms\n",
              request.size(), ms(Clock::now() - start), others.served, ms(others.worst));
}

TEST(Hostile, UnreadMegabyteRepliesHoldUpNoOne) {
  Server server;
  auto path = "/" + std::string(999'999, 'r');
  std::vector<std::unique_ptr<Client>> hogs;
  for (int i = 0; i < 4; ++i) {
    auto &c = hogs.emplace_back(std::make_unique<Client>());
    c->send(get(path));
  }
  for (auto &c : hogs) // each reply has begun to arrive; the rest waits on the server's side
    ASSERT_TRUE(wait_readable(c->fd(), 10s));
  auto rss_stuck = rss_kib(server.pid());
  Others others;
  for (int i = 0; i < 200; ++i)
    others.fetch_one();
  EXPECT_LT(others.worst, 500ms);

  // A hog that reads at last gets its reply whole; the others reset their connections.
  auto r = hogs[0]->read_response(false, 30s);
  EXPECT_EQ(r.body, "You requested the path: " + path + "\n");
  for (std::size_t i = 1; i < hogs.size(); ++i)
    reset(hogs[i]);
  EXPECT_EQ(fetch(get("/after")).body, "You requested the path: /after\n");
  std::printf("[ figures  ] 4 unread replies of %zu bytes: server RSS %ld KiB; 200 others served, "
              "slowest in %ld ms\n",
              r.body.size(), rss_stuck, ms(others.worst));
}

TEST(Hostile, TwoThousandIdleConnectionsHoldUpNoOne) {
  constexpr int idle = 2000;
  FileLimit limit(idle + 256);
  if (!limit.ok())
    GTEST_SKIP() << "needs " << idle + 256 << " open files; the hard limit (RLIMIT_NOFILE) is "
                 << limit.hard();
  Server server;
  auto rss_before = rss_kib(server.pid());

  // Half of them connect and send nothing, the other half stop halfway through a head.
  auto start = Clock::now();
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < idle; ++i) {
    conns.push_back(std::make_unique<Client>());
    if (i % 2)
      conns.back()->send("GET /idle/" + std::to_string(i) + " HTTP/1.1\r\n");
  }
  auto connected = Clock::now() - start;
  // The first answer waits until the server has accepted the burst of connections before it;
  // from then on the idle ones must cost the others nothing.
  Others first;
  first.fetch_one();
  Others others;
  for (int i = 0; i < 200; ++i)
    others.fetch_one();
  EXPECT_LT(others.worst, 500ms);
  auto rss_idle = settled_rss_kib(server.pid());

  // Every one of them is still served.
  for (int i = 0; i < idle; ++i)
    conns[i]->send(i % 2 ? std::string("Host: test\r\n\r\n") : get("/idle/" + std::to_string(i)));
  for (int i = 0; i < idle; ++i)
    ASSERT_EQ(conns[i]->read_response().body,
              "You requested the path: /idle/" + std::to_string(i) + "\n");
  std::printf(
      "[ figures  ] %d idle connections opened in %ld ms, all accepted %ld ms later; server RSS "
      "%ld KiB "
      "before, %ld KiB with them (%.1f KiB each); %d others served meanwhile, slowest in %ld ms\n",
      idle, ms(connected), ms(first.worst), rss_before, rss_idle,
      double(rss_idle - rss_before) / idle, others.served, ms(others.worst));
}

TEST(Hostile, ThousandsOfResetsLeaveTheServerAnsweringWithItsMemoryBack) {
  // Under AddressSanitizer, freed memory is kept aside (up to 256 MiB) to catch its use after
  // free, so memory could not come back; the server of this test runs without that quarantine.
  std::string asan_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  ::setenv("ASAN_OPTIONS",
           (asan_options + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
  Server server;
  ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
  auto long_path = "/" + std::string(65'535, 'x');
  // Resets at different points: in the head, in a declared body, in a chunked body, and while the
  // reply is on its way. `n` connections, 50 open at a time.
  auto round = [&](int n) {
    for (int done = 0; done < n; done += 50) {
      std::vector<std::unique_ptr<Client>> batch;
      for (int i = done; i < done + 50; ++i) {
        auto &c = batch.emplace_back(std::make_unique<Client>());
        switch (i % 4) {
        case 0:
          c->send("GET /reset HTTP/1.1\r\nHost: test\r\n");
          break;
        case 1:
          c->send("POST /reset HTTP/1.1\r\nHost: test\r\nContent-Length: 100000\r\n\r\n" +
                  std::string(5000, 'b'));
          break;
        case 2:
          c->send(
              "POST /reset HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" +
              std::string(100, 'c'));
          break;
        case 3:
          c->send(get(long_path));
          break;
        }
      }
      for (int i = done; i < done + 50; ++i) {
        auto &c = batch[static_cast<std::size_t>(i - done)];
        if (i % 4 == 3) {
          ASSERT_TRUE(wait_readable(c->fd(), 10s)) << "no reply began";
        }
        reset(c);
      }
    }
  };

  auto rss_start = rss_kib(server.pid());
  // The server's per-thread buffers and its allocator's pools reach their working size: how soon
  // depends on how the connections spread over its threads, so the first rounds go on until a
  // round of 400 adds under 2% (a leak of more than that per 400 resets still shows below).
  round(400);
  auto rss_before = settled_rss_kib(server.pid());
  for (int i = 0; i < 8; ++i) {
    round(400);
    auto rss = settled_rss_kib(server.pid());
    bool settled = rss - rss_before < rss_before / 50;
    rss_before = rss;
    if (settled)
      break;
  }
  auto start = Clock::now();
  round(2000);
  auto took = Clock::now() - start;
  auto rss_after = settled_rss_kib(server.pid());

  EXPECT_EQ(fetch(get("/after")).body, "You requested the path: /after\n");
  EXPECT_LE(rss_after, rss_before + std::max(rss_before / 10, 4096L))
      << "RSS " << rss_before << " KiB before 2000 resets, " << rss_after << " KiB after";
  std::printf("[ figures  ] 2000 resets (head, body, chunked body, reply) in %ld ms; server RSS "
              "%ld KiB at start, "
              "%ld KiB once settled, %ld KiB after 2000 more\n",
              ms(took), rss_start, rss_before, rss_after);
}

// Garbled requests, each ended by the client's end of input (FIN) as soon as it is sent: byte
// flips, stray CR, LF, colons and NULs, cut-offs and repeats of a few well-formed seeds, from a
// fixed seed. Each must get its answer (or an error reply) and a close within a bounded time,
// 16 connections at a time; none may stay open.
TEST(Hostile, MutatedInputsEndedByEndOfInputAreAllClosed) {
  const std::string seeds[] = {
      get("/a/b?c=d"),
      "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world",
      "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      get("/1") + get("/2", "Connection: close\r\n"),
      "HEAD /%41%2F HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n\r\n",
  };
  std::mt19937 random(20260501);
  auto pick = [&](std::size_t n) { return n ? static_cast<std::size_t>(random() % n) : 0; };
  auto mutate = [&](std::string s) {
    static const char specials[] = {'\r', '\n', ':', ' ', '\0', '\xff', '%', '\t'};
    for (std::size_t k = 1 + pick(4); k-- > 0 && !s.empty();) {
      auto at = pick(s.size());
      switch (pick(5)) {
      case 0:
        s[at] = static_cast<char>(s[at] ^ (1 << pick(8)));
        break;
      case 1:
        s[at] = specials[pick(sizeof specials)];
        break;
      case 2:
        s.insert(at, 1, specials[pick(sizeof specials)]);
        break;
      case 3:
        s.resize(at); // cut short
        break;
      case 4:
        s.insert(at, s.substr(at, pick(64))); // a slice repeated
        break;
      }
    }
    return s;
  };
  constexpr int inputs = 600, together = 16;
  Server server;
  int answered = 0, closed_silently = 0;
  for (int done = 0; done < inputs; done += together) {
    std::vector<std::unique_ptr<Client>> batch;
    std::vector<std::string> sent;
    for (int i = 0; i < together; ++i) {
      sent.push_back(mutate(seeds[pick(std::size(seeds))]));
      auto &c = batch.emplace_back(std::make_unique<Client>());
      c->send(sent.back());
      c->shutdown_send();
    }
    auto deadline = Clock::now() + 10s;
    for (int i = 0; i < together; ++i) {
      auto &c = batch[static_cast<std::size_t>(i)];
      auto got = c->read_until_close(std::max(
          0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
      ASSERT_TRUE(c->closed(0ms)) << "still open 10 s after its end of input; it was sent:\n"
                                  << sent[static_cast<std::size_t>(i)];
      (got.starts_with("HTTP/1.") ? answered : closed_silently) += 1;
    }
  }
  EXPECT_EQ(fetch(get("/after")).body, "You requested the path: /after\n");
  std::printf(
      "[ figures  ] %d mutated inputs ended by FIN: %d answered, %d closed without a reply\n",
      inputs, answered, closed_silently);
}

} // namespace
} // namespace e2e
