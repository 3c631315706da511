#include "http/runtime/listener.hpp"

#include <gtest/gtest.h>

#include <string>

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

} // namespace
} // namespace http
