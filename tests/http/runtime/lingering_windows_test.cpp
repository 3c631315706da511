// Lingering closes on Windows over loopback connections, run through the loop's io_context as a
// worker thread runs it.
#include "http/runtime/event_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/write.hpp>

#include "http/runtime/listener.hpp"
#include "http/runtime/turn_share.hpp"

namespace http {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

class Lingering : public ::testing::Test {
protected:
  static constexpr auto linger_for = 1s;

  // A connected pair: the server's side (non-blocking, as a Stream has it) and the client's.
  struct Pair {
    Socket server;
    tcp::socket client;
  };

  Pair connect() {
    Acceptor acceptor(ctx(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(client_ctx_);
    client.connect(acceptor.local_endpoint());
    Socket server = acceptor.accept();
    server.non_blocking(true);
    return {std::move(server), std::move(client)};
  }

  // Runs the loop until `done`, for five seconds at most.
  bool run_until(const std::function<bool()> &done) {
    auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up)
        return false;
      loop_.round(10);
    }
    return true;
  }

  asio::io_context &ctx() { return loop_.native().context(); }

  // What the client reads until the server's side ends: the end of input, or a reset.
  static std::error_code read_to_end(tcp::socket &client) {
    char buf[4096];
    std::error_code ec;
    while (!ec)
      client.read_some(asio::buffer(buf), ec);
    return ec;
  }

  asio::io_context client_ctx_{1};
  EventLoop loop_{linger_for};
};

// However the client ends, the server's side ends with it; and a client that never ends is cut
// off at the deadline. The client always sees the server's side shut first (its reply is whole).
TEST_F(Lingering, EveryEndingClosesTheServersSide) {
  enum class Client { closes, resets, stays_silent, keeps_sending };
  const std::pair<const char *, Client> rows[] = {
      {"the client closes", Client::closes},
      {"the client resets", Client::resets},
      {"the client stays silent", Client::stays_silent},
      {"the client keeps sending", Client::keeps_sending},
  };
  for (auto [what, client] : rows) {
    SCOPED_TRACE(what);
    auto p = connect();
    asio::write(p.client, asio::buffer(std::string(100000, 'x'))); // unread input
    auto started = std::chrono::steady_clock::now();
    loop_.linger(Stream(std::move(p.server)));
    EXPECT_EQ(loop_.lingering(), 1u);
    char byte;
    std::error_code ec;
    p.client.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << "the sending side is shut, not reset";

    switch (client) {
    case Client::closes:
      p.client.close();
      break;
    case Client::resets:
      p.client.set_option(asio::socket_base::linger(true, 0));
      p.client.close();
      break;
    case Client::stays_silent:
      break;
    case Client::keeps_sending:
      p.client.non_blocking(true);
      break;
    }
    EXPECT_TRUE(run_until([&] {
      if (client == Client::keeps_sending) {
        std::error_code ignored;
        p.client.write_some(asio::buffer(std::string(4096, 'y')), ignored);
      }
      return loop_.lingering() == 0;
    }));
    auto took = std::chrono::steady_clock::now() - started;
    if (client == Client::closes || client == Client::resets)
      EXPECT_LT(took, linger_for) << "it waited for the deadline";
    else
      EXPECT_GE(took, linger_for - 50ms) << "it ended before its time";
  }
}

// A client that sends without pause does not keep the thread: a turn drops a share of what has
// arrived, and the context's other work runs before the next turn.
TEST_F(Lingering, AClientThatNeverStopsSendingDoesNotKeepTheThread) {
  auto p = connect();
  p.server.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  p.client.set_option(asio::socket_base::send_buffer_size(1 << 20));
  p.client.non_blocking(true);
  std::string chunk(64 * 1024, 'x');
  std::size_t queued = 0;
  for (std::error_code ec; !ec && queued < 4 * turn_share;)
    queued += p.client.write_some(asio::buffer(chunk), ec);
  auto native = p.server.native_handle();
  auto waiting = [native] {
    u_long n = 0;
    ::ioctlsocket(native, FIONREAD, &n);
    return std::size_t{n};
  };
  if (waiting() < turn_share + 64 * 1024)
    GTEST_SKIP() << "the socket buffers hold only " << waiting() << " bytes";

  // The thread's other work, due before the lingering close's first turn, runs while input is
  // still waiting: each turn drops a share, then lets the rest of the thread's work run.
  loop_.linger(Stream(std::move(p.server)));
  std::size_t left = 0;
  asio::post(ctx(), [&] { left = waiting(); });
  EXPECT_TRUE(run_until([&] { return left > 0; })) << "it dropped everything in one turn";
  p.client.close();
  EXPECT_TRUE(run_until([&] { return loop_.lingering() == 0; }));
}

// The thread's end closes what still lingers.
TEST(LingeringEnd, ClosesWhatStillLingers) {
  asio::io_context client_ctx{1};
  tcp::socket client(client_ctx);
  {
    EventLoop loop(1h);
    Acceptor acceptor(loop.native().context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    Socket server = acceptor.accept();
    loop.linger(Stream(std::move(server)));
    loop.round(0);
    EXPECT_EQ(loop.lingering(), 1u);
  }
  // The sending side was shut at once; the close follows: a write now fails.
  char byte;
  std::error_code ec;
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  std::string data(1 << 20, 'x');
  for (int i = 0; i < 50 && !ec; ++i)
    client.write_some(asio::buffer(data), ec);
  EXPECT_TRUE(ec) << "the server's side is still open";
}

} // namespace
} // namespace http
