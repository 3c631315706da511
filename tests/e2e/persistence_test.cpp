// Whether a connection carries another request after a response, and the Connection field that
// says so; pipelined requests.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

class Persistence : public SharedServer {};

TEST_F(Persistence, ConnectionFieldAndStateAfterTheResponse) {
  const std::string long_path = "/" + std::string(2023, 'l'); // a reply without Content-Length
  const std::string plain = "text/plain; charset=utf-8";
  struct Case {
    std::string name;
    std::string request;
    std::string expected; // the whole response, or only its head where the body is long
    bool open;
    bool head_request = false;
  };
  const Case cases[] = {
      {"1.1 keeps by default", "GET /p HTTP/1.1\r\nHost: t\r\n\r\n", echoed("/p"), true},
      {"1.1 close", "GET /p HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       echoed("/p", "Connection: close\r\n"), false},
      {"1.1 close among options",
       "GET /p HTTP/1.1\r\nHost: t\r\nConnection: Keep-Alive, CLOSE\r\n\r\n",
       echoed("/p", "Connection: close\r\n"), false},
      {"1.1 close, long reply",
       "GET " + long_path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: " + plain +
           "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n",
       false},
      {"1.0 closes by default", "GET /p HTTP/1.0\r\n\r\n", echoed("/p", "", "HTTP/1.0"), false},
      {"1.0 keep-alive", "GET /p HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       echoed("/p", "Connection: keep-alive\r\n", "HTTP/1.0"), true},
      {"1.0 keep-alive, any case, with Host",
       "GET /p HTTP/1.0\r\nHost: t\r\nConnection: Keep-Alive\r\n\r\n",
       echoed("/p", "Connection: keep-alive\r\n", "HTTP/1.0"), true},
      {"1.0 keep-alive and close", "GET /p HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       echoed("/p", "", "HTTP/1.0"), false},
      // The client could not tell where a body without Content-Length ends but by the close.
      {"1.0 keep-alive, long reply",
       "GET " + long_path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Type: " + plain + "\r\n\r\n", false},
      // A HEAD response has no body to delimit.
      {"1.0 keep-alive, HEAD of a long reply",
       "HEAD " + long_path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Type: " + plain +
           "\r\nConnection: keep-alive\r\n\r\n",
       true, true},
      {"1.0 HEAD", "HEAD /p HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 27\r\nContent-Type: " + plain +
           "\r\n\r\n",
       false, true},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    c.send(k.request);
    auto r = c.read_response(k.head_request);
    bool only_head = k.expected.ends_with("\r\n\r\n");
    EXPECT_EQ(only_head ? masked_head(r) : mask_date(r.raw), k.expected);
    if (only_head && !k.head_request) {
      EXPECT_EQ(r.body, reply(long_path));
    }
    if (k.open) {
      c.send(get("/next"));
      EXPECT_EQ(c.read_response().body, reply("/next"));
    } else {
      EXPECT_TRUE(c.closed());
    }
  }
}

// Requests sent back to back are answered in order, each as it would be alone.
TEST_F(Persistence, PipelinedRequestsAnsweredInOrder) {
  Client c;
  c.send(get("/1") + "HEAD /2 HTTP/1.1\r\nHost: t\r\n\r\n" +
         "POST /3 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde" +
         "GET /4 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + get("/5", "Connection: close\r\n") +
         get("/6"));
  EXPECT_EQ(mask_date(c.read_response().raw), echoed("/1"));
  EXPECT_EQ(masked_head(c.read_response(true)),
            echoed("/2").substr(0, echoed("/2").find("\r\n\r\n") + 4));
  EXPECT_EQ(mask_date(c.read_response().raw), echoed("/3"));
  EXPECT_EQ(mask_date(c.read_response().raw),
            echoed("/4", "Connection: keep-alive\r\n", "HTTP/1.0"));
  EXPECT_EQ(mask_date(c.read_response().raw), echoed("/5", "Connection: close\r\n"));
  // Nothing after the request that closed the connection is answered.
  EXPECT_EQ(c.read_until_close(), "");
  EXPECT_TRUE(c.closed(0ms));
  EXPECT_EQ(log(),
            log_line("/1") + log_line("/2") + log_line("/3") + log_line("/4") + log_line("/5"));
}

// The responses to small requests that arrive together leave in one write, not one each.
TEST_F(Persistence, PipelinedResponsesLeaveTogether) {
  std::string paths[16], requests, expected_log;
  for (int i = 0; i < 16; ++i) {
    paths[i] = std::string("/").append(std::to_string(i));
    requests += get(paths[i]);
    expected_log += log_line(paths[i]);
  }
  Client c;
  c.send(requests);
  auto first = c.receive_once();
  for (const auto &path : paths)
    EXPECT_EQ(mask_date(c.read_response().raw), echoed(path));
  std::size_t together = 0;
  for (auto at = first.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = first.find("HTTP/1.1 200 OK", at + 1))
    ++together;
  EXPECT_EQ(together, 16u);
  EXPECT_EQ(log(), expected_log);
}

} // namespace
} // namespace e2e
