// The echo itself: the reply, the log line, framing and connection state for ordinary requests.
#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

TEST(Echo, WorkedExampleByteForByte) {
  Server server;
  Client c;
  c.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto r = c.read_response();
  auto date = r.field("Date");
  ASSERT_TRUE(date);
  EXPECT_EQ(r.raw, "HTTP/1.1 200 OK\r\nDate: " + *date +
                       "\r\nContent-Length: 26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                       "You requested the path: /\n");
  EXPECT_EQ(server.wait_out(61), "Server starting on port 8080...\nReceived request for path: /\n");
  EXPECT_TRUE(c.silent()); // the connection stays open
  c.send(get("/again"));
  EXPECT_EQ(c.read_response().body, "You requested the path: /again\n");
}

} // namespace
} // namespace e2e
