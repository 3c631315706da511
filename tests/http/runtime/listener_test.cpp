#include "http/runtime/listener.hpp"

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "http/runtime/accept.hpp"
#include "http/runtime/event_loop.hpp"
#include "tests/support/loopback.hpp"

namespace http {
namespace {

// What an address opens, or the text that says why it cannot; port 0: whichever is free.
TEST(OpenListener, OpensEveryFormOfAddressAndNamesABadOne) {
  struct Row {
    const char *address;
    bool opens;
  };
  const Row rows[] = {
      {":0", true},           // every local address, IPv6 and IPv4
      {"127.0.0.1:0", true},  //
      {"[::1]:0", true},      // an IPv6 address in brackets
      {"::1:0", true},        // or without them: the port follows the last colon
      {"8080", false},        // no colon
      {":", false},           // no port
      {":80x", false},        // not a number
      {":65536", false},      // past the last port
      {"localhost:0", false}, // a name, not an address
      {"1.2.3.4.5:0", false}, //
      {"[::1:0", false},      // an unclosed bracket
      {"[]:0", false},        //
  };
  for (const auto &row : rows) {
    Listener listener;
    std::string what;
    auto ec = open_listener(listener, row.address, what);
    if (row.opens) {
      EXPECT_FALSE(ec) << row.address << ": " << what;
    } else {
      EXPECT_EQ(ec, std::errc::invalid_argument) << row.address;
      EXPECT_EQ(what, "listen tcp " + std::string(row.address) + ": bad address");
    }
  }
}

std::uint16_t port_of(Listener &listener) {
#ifdef _WIN32
  return listener.native().acceptor.local_endpoint().port();
#else
  sockaddr_in addr{};
  socklen_t size = sizeof addr;
  ::getsockname(listener.native().fd, reinterpret_cast<sockaddr *>(&addr), &size);
  return ntohs(addr.sin_port);
#endif
}

// Once open, the listener is non-blocking (on Linux from its first call, on Windows by a step of
// its own): with nothing pending an accept says so at once, and its thread goes on with its
// connections. Should the accept wait instead, a client connects after 2 s and ends the wait.
TEST(OpenListener, IsNonBlockingOnceOpen) {
  Listener listener;
  std::string what;
  ASSERT_FALSE(open_listener(listener, "127.0.0.1:0", what)) << what;
  EventLoop loop;
  ListenerWatch watch(listener);
  std::atomic<bool> returned{false};
  std::thread late_client([&, port = port_of(listener)] {
    for (int i = 0; i < 200 && !returned; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!returned)
      support::net::close(support::net::connect_to(port));
  });
  std::error_code ec;
  {
    Accepted accepted = watch.accept(loop, ec);
    (void)accepted;
  }
  returned = true;
  late_client.join();
  EXPECT_TRUE(would_block(ec)) << "accepting waited for a connection: " << ec.message();
}

} // namespace
} // namespace http
