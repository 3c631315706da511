// Every way a connection can end, on one connection and on many at once: each complete request
// is answered with its whole reply, each connection is closed by the server soon after the client
// is done with it, and nothing is left behind (the harness checks the server's descriptors after
// each ending, as it ends its server).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(0ms,
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// A path whose reply (~300 KB) is sent in chunks and outlasts the socket buffers.
const std::string large = "/" + std::string(300'000, 'L');

struct Ending {
  std::string name;
  // What the client sends first (and how it ends, for the endings that end there).
  std::function<void(Client &, const std::string &path)> first;
  // What it does after a pause, while it has read nothing yet.
  std::chrono::milliseconds pause{0};
  std::function<void(Client &, const std::string &path)> then;
  // The replies that must arrive whole, in order: for the connection's own path followed by
  // these (so "" for the path itself), or for the large path.
  std::vector<std::string> answered;
  bool client_resets = false;     // the client is gone: nothing to read
  bool fin_after_replies = false; // the client ends its side once it has its replies
  // The pause runs on each connection from when its reply begins to arrive (left unread), not
  // from the last connection's first bytes: the server, however long it took to come to each
  // connection, has written that reply by then and lingers for a while, and the late bytes are
  // to come while it does, not after.
  bool pause_from_reply = false;
};

const char *const head_part = " HTTP/1.1\r\nHost: test\r\n";

std::vector<Ending> endings() {
  auto send_get = [](Client &c, const std::string &path) { c.send(get(path)); };
  auto send_head_part = [](Client &c, const std::string &path) {
    c.send("GET " + path + head_part);
  };
  auto send_body_part = [](Client &c, const std::string &path) {
    c.send("POST " + path + head_part + "Content-Length: 100000\r\n\r\n" + std::string(5000, 'b'));
  };
  auto send_chunk_part = [](Client &c, const std::string &path) {
    c.send("POST " + path + head_part + "Transfer-Encoding: chunked\r\n\r\n1000\r\n" +
           std::string(100, 'c'));
  };
  auto fin = [](auto send) {
    return [send](Client &c, const std::string &path) {
      send(c, path);
      c.shutdown_send();
    };
  };
  auto rst = [](auto send) {
    return [send](Client &c, const std::string &path) {
      send(c, path);
      c.reset();
    };
  };
  return {
      {"FIN right after a complete request", fin(send_get), 0ms, nullptr, {""}},
      {"FIN after an incomplete head", fin(send_head_part), 0ms, nullptr, {}},
      // The reply is sent once the head is complete, before the body.
      {"FIN after part of a body", fin(send_body_part), 0ms, nullptr, {""}},
      {"RST in the head", rst(send_head_part), 0ms, nullptr, {}, true},
      {"RST in a body", rst(send_body_part), 0ms, nullptr, {}, true},
      {"RST in a chunked body", rst(send_chunk_part), 0ms, nullptr, {}, true},
      {"RST in the reply",
       [](Client &c, const std::string &) { c.send(get(large)); },
       0ms,
       [](Client &c, const std::string &) {
         pollfd p{c.fd(), POLLIN, 0};
         ::poll(&p, 1, 10'000); // the reply has begun
         c.reset();
       },
       {},
       true},
      {"FIN while a large reply is being written",
       [](Client &c, const std::string &) {
         c.send(get(large));
         c.shutdown_send();
       },
       0ms,
       nullptr,
       {large}},
      // The client's late bytes, which come while the server lingers, must not make the server's
      // close throw away the reply still in flight.
      // A receive buffer smaller than the reply, so that the server still holds some of it when the
      // late bytes come: a reply the client's side had all taken (and acknowledged) would let the
      // server close at once, and the late bytes would then meet a closed socket.
      {"Connection: close, then more bytes 0.3 s later",
       [](Client &c, const std::string &) {
         int small = 64 * 1024;
         ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
         c.send(get(large, "Connection: close\r\n"));
       },
       300ms,
       [](Client &c, const std::string &) { c.send("\r\n" + get("/queued")); },
       {large},
       false,
       false,
       true},
      // The urgent byte is not part of the stream: the two requests around it are to be
      // answered. They wait in the server's input behind a large reply the client has not read
      // yet, so that the server finds them all there at once.
      {"urgent byte between pipelined requests",
       [](Client &c, const std::string &path) {
         c.send(get(large));
         pollfd p{c.fd(), POLLIN, 0};
         ::poll(&p, 1, 10'000); // the reply has begun
         c.send(get(path + "/before"));
         ::send(c.fd(), "!", 1, MSG_OOB | MSG_NOSIGNAL);
         c.send(get(path + "/after"));
       },
       300ms,
       nullptr,
       {large, "/before", "/after"},
       false,
       true},
      {"client stops reading, then resumes",
       [](Client &c, const std::string &path) { c.send(get(large) + get(path)); },
       300ms,
       nullptr,
       {large, ""},
       false,
       true},
  };
}

// Runs the ending's `then` on each connection its pause after the connection's reply has begun to
// arrive; a connection whose reply has not begun within 20 s is left for the reading to report.
void then_once_replying(const Ending &ending, std::vector<std::unique_ptr<Client>> &clients,
                        const std::vector<std::string> &paths) {
  const auto n = clients.size();
  std::vector<Clock::time_point> due(n, Clock::time_point::max());
  std::vector<bool> done(n, false);
  auto deadline = Clock::now() + 20s;
  for (auto pending = n; pending > 0 && Clock::now() < deadline;) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> waiting;
    auto next = deadline;
    for (std::size_t i = 0; i < n; ++i) {
      if (done[i])
        continue;
      if (due[i] == Clock::time_point::max()) {
        fds.push_back({clients[i]->fd(), POLLIN, 0});
        waiting.push_back(i);
      } else {
        next = std::min(next, due[i]);
      }
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(left(next).count()));
    auto now = Clock::now();
    for (std::size_t k = 0; k < fds.size(); ++k)
      if (fds[k].revents)
        due[waiting[k]] = now + ending.pause;
    for (std::size_t i = 0; i < n; ++i)
      if (!done[i] && due[i] <= now) {
        ending.then(*clients[i], paths[i]);
        done[i] = true;
        --pending;
      }
  }
}

class Endings : public ::testing::TestWithParam<int> {};

TEST_P(Endings, EveryRequestAnsweredEveryConnectionClosed) {
  const int n = GetParam();
  for (const auto &ending : endings()) {
    SCOPED_TRACE(ending.name + ", " + std::to_string(n) + " connections");
    Server server; // one each, so that what an ending leaves behind is told of that ending
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<Client>());
      paths.push_back("/end/" + std::to_string(i));
    }
    // All at once, in quick succession: the ends of input of many connections arrive together.
    for (int i = 0; i < n; ++i)
      ending.first(*clients[i], paths[i]);
    if (ending.pause_from_reply) {
      then_once_replying(ending, clients, paths);
    } else {
      if (ending.pause > 0ms)
        std::this_thread::sleep_for(ending.pause); // part of the ending: the client is away
      if (ending.then)
        for (int i = 0; i < n; ++i)
          ending.then(*clients[i], paths[i]);
    }

    // Bounds for all the connections of this ending together: replies, then closes.
    auto deadline = Clock::now() + 20s;
    for (int i = 0; i < n && !ending.client_resets; ++i) {
      auto &c = *clients[i];
      for (const auto &answer : ending.answered) {
        auto path = answer == large ? large : paths[i] + answer;
        try {
          auto r = c.read_response(false, left(deadline));
          EXPECT_EQ(r.body, reply(path)) << "connection " << i;
        } catch (const std::exception &e) {
          ADD_FAILURE() << "connection " << i << ": no whole reply for " << path.substr(0, 40)
                        << (path.size() > 40 ? "..." : "") << " (" << e.what() << ", read error "
                        << std::strerror(c.read_error()) << ")";
          break;
        }
      }
      if (ending.fin_after_replies)
        c.shutdown_send();
    }
    deadline = Clock::now() + 10s;
    int open = 0;
    for (int i = 0; i < n && !ending.client_resets; ++i) {
      auto &c = *clients[i];
      // Whatever else the server sends (an error reply to a head cut short), it then closes.
      c.read_until_close(left(deadline));
      open += !c.closed(0ms);
      EXPECT_EQ(c.read_error(), 0) << "connection " << i << ": " << std::strerror(c.read_error());
    }
    EXPECT_EQ(open, 0) << "connections the server had not closed 10 s after the client was done";
  }
}

INSTANTIATE_TEST_SUITE_P(Connections, Endings, ::testing::Values(1, 48),
                         [](const auto &info) { return info.param == 1 ? "One" : "ManyAtOnce"; });

} // namespace
} // namespace e2e
