// Request bodies, which no handler reads: dropped so that the next request is found where it
// really starts, or else the connection is closed; and never a second request read out of one.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "e2e/harness.hpp"

namespace e2e {
namespace {

class Bodies : public SharedServer {};

const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: t\r\n\r\n";

std::string post(std::string_view fields, std::string_view version = "HTTP/1.1") {
  return "POST /b " + std::string(version) + "\r\nHost: t\r\n" + std::string(fields) + "\r\n";
}

std::string chunk(std::size_t size, char fill = 'c') {
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  return line + std::string(size, fill) + "\r\n";
}

// Bodies below 256 KiB are dropped and the connection carries the next request; longer ones end
// it. The requests that follow a body look like requests on purpose.
TEST_F(Bodies, DroppedBelow256KiBElseClosed) {
  struct Case {
    std::string name;
    std::string request; // followed by a request that is answered only if the connection is kept
    std::string response;
  };
  const std::string close = "Connection: close\r\n";
  const Case cases[] = {
      {"length 262,143", post("Content-Length: 262143\r\n") + std::string(262'143, 'l'),
       echoed("/b")},
      {"length 262,144", post("Content-Length: 262144\r\n") + std::string(262'144, 'l'),
       echoed("/b", close)},
      {"length 262,144, HTTP/1.0 keep-alive",
       post("Content-Length: 262144\r\nConnection: keep-alive\r\n", "HTTP/1.0") +
           std::string(262'144, 'l'),
       echoed("/b", close, "HTTP/1.0")},
      {"length, body like a request",
       post("Content-Length: " + std::to_string(hidden.size()) + "\r\n") + hidden, echoed("/b")},
      {"chunked", post("Transfer-Encoding: chunked\r\n") + chunk(5) + chunk(0) + "\r\n",
       echoed("/b")},
      {"chunked, extensions and trailers",
       post("Transfer-Encoding: chunked\r\n") +
           "5;a=b\r\nhello\r\n3 ; q=\"x\"\r\nabc\r\n0\r\nX-T: y\r\nZ: 1\r\n\r\n",
       echoed("/b")},
      {"chunked, upper-case hex",
       post("Transfer-Encoding: Chunked\r\n") + "A\r\n" + hidden.substr(0, 10) + "\r\n0\r\n\r\n",
       echoed("/b")},
      {"chunked, 262,144 bytes",
       post("Transfer-Encoding: chunked\r\n") + chunk(262'144) + chunk(0) + "\r\n", echoed("/b")},
      {"chunked, 262,145 bytes",
       post("Transfer-Encoding: chunked\r\n") + chunk(200'000) + chunk(62'145) + chunk(0) + "\r\n",
       echoed("/b", close)},
  };
  std::string expected_log;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    c.send(k.request + get("/next"));
    EXPECT_EQ(mask_date(c.read_response().raw), k.response);
    expected_log += log_line("/b");
    if (k.response.find(close) == std::string::npos) {
      EXPECT_EQ(mask_date(c.read_response().raw), echoed("/next"));
      expected_log += log_line("/next");
    } else {
      EXPECT_EQ(c.read_until_close(), "");
      EXPECT_TRUE(c.closed(0ms));
    }
  }
  EXPECT_EQ(log(), expected_log);
}

// A body that arrives after the response, in pieces split inside the framing, is still found.
TEST_F(Bodies, ChunkedBodyArrivingInPieces) {
  Client c;
  c.send(post("Transfer-Encoding: chunked\r\n") + "5\r");
  for (std::string piece : {"\nhel", "lo", "\r", "\n", "0", "\r\n", "\r"})
    c.send(piece);
  c.send(std::string("\n").append(get("/next")));
  EXPECT_EQ(mask_date(c.read_response().raw), echoed("/b"));
  EXPECT_EQ(mask_date(c.read_response().raw), echoed("/next"));
  EXPECT_EQ(log(), log_line("/b") + log_line("/next"));
}

// No interim "100 Continue" is sent, so the client may send its body or not: the connection
// cannot carry another request.
TEST_F(Bodies, ExpectContinueGetsTheFinalResponseAndAClose) {
  for (std::string fields : {"Expect: 100-continue\r\nContent-Length: 10\r\n",
                             "Expect: 100-Continue\r\nTransfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(fields);
    Client c;
    c.send(post(fields)); // and no body: the response must not wait for one
    EXPECT_EQ(mask_date(c.read_response().raw), echoed("/b", "Connection: close\r\n"));
    EXPECT_EQ(c.read_until_close(), "");
    EXPECT_TRUE(c.closed(0ms));
  }
  // Without a body there is nothing to be unsure about.
  Client c;
  c.send(post("Expect: 100-continue\r\n") + get("/next"));
  EXPECT_EQ(mask_date(c.read_response().raw), echoed("/b"));
  EXPECT_EQ(mask_date(c.read_response().raw), echoed("/next"));
  EXPECT_EQ(log(), log_line("/b") + log_line("/b") + log_line("/b") + log_line("/next"));
}

// Requests whose body two parsers could frame differently: the request that one of them would
// find inside the body is never answered. Either the request is refused, or its response closes
// the connection.
TEST_F(Bodies, NoRequestIsReadOutOfABody) {
  const std::string bad_request = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                                  "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
  const std::string closed = echoed("/b", "Connection: close\r\n");
  const std::string terminated = "0\r\n\r\n" + hidden; // the end of a chunked body, then a request
  const std::string n = std::to_string(hidden.size()), t = std::to_string(terminated.size());
  struct Case {
    std::string name;
    std::string request;
    std::string response;
  };
  const Case cases[] = {
      {"TE and CL",
       post("Transfer-Encoding: chunked\r\nContent-Length: " + t + "\r\n") + terminated,
       bad_request},
      {"CL and TE", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + terminated,
       bad_request},
      {"two lengths", post("Content-Length: 0\r\nContent-Length: " + n + "\r\n") + hidden,
       bad_request},
      {"a list of lengths", post("Content-Length: " + n + ", 0\r\n") + hidden, bad_request},
      {"signed length", post("Content-Length: +" + n + "\r\n") + hidden, bad_request},
      {"hex length", post("Content-Length: 0x21\r\n") + hidden, bad_request},
      {"TE on HTTP/1.0", post("Transfer-Encoding: chunked\r\n", "HTTP/1.0") + terminated,
       bad_request},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n") + terminated, bad_request},
      {"chunked in two fields",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + terminated,
       bad_request},
      {"chunked not last", post("Transfer-Encoding: chunked, identity\r\n") + terminated,
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\n\r\n"
       "Unsupported transfer encoding"},
      {"blank before colon", post("Transfer-Encoding : chunked\r\n") + terminated,
       "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; "
       "charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: invalid header name"},
      // chunked bodies whose framing is malformed: the handler ran, the connection ends
      {"size with junk", post("Transfer-Encoding: chunked\r\n") + "3x\r\nabc\r\n" + terminated,
       closed},
      {"negative size", post("Transfer-Encoding: chunked\r\n") + "-3\r\nabc\r\n" + terminated,
       closed},
      {"0x size", post("Transfer-Encoding: chunked\r\n") + "0x3\r\nabc\r\n" + terminated, closed},
      {"blank before size", post("Transfer-Encoding: chunked\r\n") + " 3\r\nabc\r\n" + terminated,
       closed},
      {"size overflow",
       post("Transfer-Encoding: chunked\r\n") + "10000000000000003\r\nabc\r\n" + terminated,
       closed},
      {"bare LF after size", post("Transfer-Encoding: chunked\r\n") + "3\nabc\r\n" + terminated,
       closed},
      {"bare LF after data", post("Transfer-Encoding: chunked\r\n") + "3\r\nabc\n" + terminated,
       closed},
      {"more data than the size",
       post("Transfer-Encoding: chunked\r\n") + "3\r\nabcdef\r\n" + terminated, closed},
      {"bare LF ending the body", post("Transfer-Encoding: chunked\r\n") + "0\r\n\n" + hidden,
       closed},
  };
  std::string expected_log;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    Client c;
    c.send(k.request);
    EXPECT_EQ(mask_date(c.read_until_close()), k.response);
    EXPECT_TRUE(c.closed(0ms));
    if (k.response == closed)
      expected_log += log_line("/b");
  }
  EXPECT_EQ(log(), expected_log);
}

// A client that sends all of a large body before it reads gets the whole response: the server
// does not close with the body unread, which would reset the connection and destroy the response.
TEST_F(Bodies, LargeUploadThenTheResponse) {
  Client c;
  c.send(post("Content-Length: 307200\r\n") + std::string(307'200, 'u'));
  EXPECT_EQ(mask_date(c.read_response().raw), echoed("/b", "Connection: close\r\n"));
  EXPECT_EQ(c.read_until_close(), "");
  EXPECT_TRUE(c.closed(0ms));

  // The same when the body is refused before it is read.
  Client refused;
  refused.send(post("Content-Length: 307200\r\nExpect: nothing\r\n") + std::string(307'200, 'u'));
  EXPECT_EQ(mask_date(refused.read_until_close()),
            "HTTP/1.1 417 Expectation Failed\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n");
  EXPECT_TRUE(refused.closed(0ms));
  EXPECT_EQ(log(), log_line("/b"));
}

} // namespace
} // namespace e2e
