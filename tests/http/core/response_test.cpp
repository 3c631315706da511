/*
 * Checks the pure functions that build a response: the guess at a content type from the first body
 * bytes, the choice of body framing, the writing of the head and framed body, the ready-made
 * refusals, and the HTML body of a redirect. Each test runs a table or a byte loop through one
 * function and compares the whole result, so one changed byte or a reordered field fails. The
 * functions are tested apart: the writing test is handed its type, framing and Connection field
 * rather than deriving them through the sniffing and framing functions. Functions that append
 * start from a string that already holds something, to show that it is kept.
 */
#include "http/core/response.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/responses.hpp"

namespace http {
namespace {

using namespace std::literals;

// These two serve both as the results expected from sniffing and as the content types put into the
// response heads further down, so a change here must also be made in the spelled-out wire bytes.
constexpr std::string_view text = "text/plain; charset=utf-8";
constexpr std::string_view binary = "application/octet-stream";

TEST(SniffContentType, OnlyBinaryDataBytesMakeABodyBinary) {
  // Below 0x20 only tab, line feed, form feed, carriage return and escape occur in text; every
  // byte from 0x20 up (DEL and bytes that are not UTF-8 included) is text.
  constexpr std::string_view text_controls = "\t\n\f\r\x1b";
  for (int c = 0; c < 256; ++c) {
    std::string body = "You requested the path: /";
    // The prefix is 25 bytes long, so the byte under test lands at offset 25, well inside the 512
    // that are looked at.
    body.push_back(static_cast<char>(c));
    body.push_back('\n');
    // NUL counts as binary here: the view's length comes from the literal's terminator, so it
    // holds just the five listed controls and find does not match a zero byte.
    bool is_binary = c < 0x20 && text_controls.find(static_cast<char>(c)) == std::string_view::npos;
    EXPECT_EQ(sniff_content_type(body), is_binary ? binary : text) << "byte " << c;
  }
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
  // clang-format off
  struct Case {
    // An owning string rather than a view, because the bodies are built at run time and some
    // contain NUL bytes that must count towards the size.
    std::string body;
    std::string_view type;
  } cases[] = {
      {"", ""}, // no body, no type
      {"\0"s, binary},
      {"a", text},
      {std::string(511, 'a') + '\0', binary}, // offset 511: the last byte looked at
      {std::string(512, 'a') + '\0', text},   // offset 512: past it
      {std::string(511, 'a') + "\x01" + std::string(5000, 'a'), binary},
      {std::string(512, 'a') + "\x01" + std::string(5000, 'a'), text},
      {std::string(5000, '\xff'), text},
  };
  // clang-format on
  for (const auto &c : cases)
    EXPECT_EQ(sniff_content_type(c.body), c.type) << c.body.size();
}

constexpr Version v10{1, 0};
constexpr Version v11{1, 1};
// A minor version above 1 is treated like 1.1: a long body is chunked, and the status line written
// for it says HTTP/1.1.
constexpr Version v19{1, 9};

// The limit is inclusive: 2048 bytes still get a length, 2049 do not. Past it HEAD is decided
// before the version, so a 2049-byte HEAD reply gives none on HTTP/1.0 too, not until_close.
TEST(ChooseFraming, ContentLengthUpTo2048Bytes) {
  // clang-format off
  struct Case {
    std::size_t size;
    bool head;
    Version v;
    BodyFraming framing;
  } cases[] = {
      {0, false, v11, BodyFraming::length},
      {2048, false, v11, BodyFraming::length},
      {2049, false, v11, BodyFraming::chunked},
      {2049, false, v19, BodyFraming::chunked},
      {100'000, false, v11, BodyFraming::chunked},
      {2048, false, v10, BodyFraming::length},
      {2049, false, v10, BodyFraming::until_close}, // HTTP/1.0 knows no chunked coding
      {2048, true, v11, BodyFraming::length},
      {2049, true, v11, BodyFraming::none}, // HEAD: neither length nor chunked
      {2048, true, v10, BodyFraming::length},
      {2049, true, v10, BodyFraming::none},
  };
  // clang-format on
  for (const auto &c : cases)
    EXPECT_EQ(choose_framing(c.size, c.head, c.v), c.framing)
        << c.size << (c.head ? " HEAD " : " GET ") << c.v.major << "." << c.v.minor;
}

TEST(AppendResponse, WritesFieldsInOrderAndTheFramedBody) {
  constexpr std::string_view reply = "You requested the path: /\n";
  // One byte longer than the reply above, 27 against 26. The HEAD cases pass it as the body, and
  // its size appears in Content-Length although none of its bytes are written.
  constexpr std::string_view reply_x = "You requested the path: /x\n";
  // 43 bytes, the number spelled out in the Content-Length of the 301 case; the assertion before
  // the loop catches an edit to this text that forgets that number.
  constexpr std::string_view redirect = "<a href=\"/a/b?x=1\">Moved Permanently</a>.\n\n";
  // clang-format off
  struct Case {
    // Members left out of an initializer keep their defaults, which the expected bytes show:
    // status 200 with reason OK, and no Content-Type or Location line when those are empty.
    ResponseHead head;
    std::string_view body;
    // Taken as given, whatever the body's size: the five bytes of "hello" go out chunked when the
    // case says so, and Content-Length is written for length framing only.
    BodyFraming framing;
    ConnectionField connection;
    // The case with a NUL in its body needs the sv suffix here as well. It applies to the whole
    // run of adjacent literals; without it the view would end at the NUL and lose the last two
    // bytes.
    std::string_view wire;
  } cases[] = {
      {{.version = v11, .content_type = text}, reply, BodyFraming::length, ConnectionField::none,
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "You requested the path: /\n"},
      {{.version = v19, .content_type = text}, reply, BodyFraming::length, ConnectionField::close,
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 26\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\nYou requested the path: /\n"},
      {{.version = v10, .content_type = text}, reply, BodyFraming::length, ConnectionField::keep_alive,
       "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 26\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: keep-alive\r\n\r\nYou requested the path: /\n"},
      {{.version = v10, .content_type = text}, reply, BodyFraming::until_close, ConnectionField::none,
       "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
       "You requested the path: /\n"},
      {{.version = v11, .content_type = text}, "hello", BodyFraming::chunked, ConnectionField::close,
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {{.version = v11, .content_type = binary}, "a\0b"sv, BodyFraming::length, ConnectionField::none,
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 3\r\nContent-Type: application/octet-stream\r\n\r\n"
       "a\0b"sv},
      // HEAD: the length and type a GET would get, no body
      {{.version = v11, .content_type = text, .head_request = true}, reply_x, BodyFraming::length,
       ConnectionField::none,
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 27\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"},
      {{.version = v10, .content_type = text, .head_request = true}, reply_x, BodyFraming::none,
       ConnectionField::keep_alive,
       "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\n"},
      // responses the layer makes itself
      {{.version = v11, .status = 301, .reason = "Moved Permanently", .content_type = "text/html; charset=utf-8",
        .location = "/a/b?x=1"},
       redirect, BodyFraming::length, ConnectionField::none,
       "HTTP/1.1 301 Moved Permanently\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 43\r\n"
       "Content-Type: text/html; charset=utf-8\r\nLocation: /a/b?x=1\r\n\r\n"
       "<a href=\"/a/b?x=1\">Moved Permanently</a>.\n\n"},
      {{.version = v11, .status = 417, .reason = "Expectation Failed"}, "", BodyFraming::length,
       ConnectionField::close,
       "HTTP/1.1 417 Expectation Failed\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {{.version = v11}, "", BodyFraming::length, ConnectionField::none,
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n"},
  };
  // clang-format on
  ASSERT_EQ(redirect.size(), 43u);
  for (const auto &c : cases) {
    std::string out = "previous response|";
    // The date is passed in as fixed text, so the output can be compared exactly without masking.
    append_response(out, c.head, c.body, c.framing, c.connection, support::date);
    EXPECT_EQ(out, "previous response|" + std::string(c.wire));
  }
}

TEST(ErrorResponse, EveryRefusalHasItsFixedBytes) {
// A macro because adjacent string literals are joined at compile time, which a string_view
// constant could not do. It runs from the end of the status line to the blank line, with neither
// Date nor Content-Length: the close marks the end of the body.
#define FIELDS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
  // clang-format off
  struct Case {
    RequestError error;
    // The body usually repeats the status line from the code onwards; the 501 reply is the
    // exception, with a text of its own.
    std::string_view wire;
  } cases[] = {
      {RequestError::bad_request, "HTTP/1.1 400 Bad Request" FIELDS "400 Bad Request"},
      {RequestError::header_too_large,
       "HTTP/1.1 431 Request Header Fields Too Large" FIELDS "431 Request Header Fields Too Large"},
      {RequestError::missing_host, "HTTP/1.1 400 Bad Request: missing required Host header" FIELDS
                                   "400 Bad Request: missing required Host header"},
      {RequestError::malformed_host,
       "HTTP/1.1 400 Bad Request: malformed Host header" FIELDS "400 Bad Request: malformed Host header"},
      {RequestError::invalid_header_name,
       "HTTP/1.1 400 Bad Request: invalid header name" FIELDS "400 Bad Request: invalid header name"},
      {RequestError::invalid_header_value,
       "HTTP/1.1 400 Bad Request: invalid header value" FIELDS "400 Bad Request: invalid header value"},
      {RequestError::unsupported_version, "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" FIELDS
                                          "505 HTTP Version Not Supported: unsupported protocol version"},
      {RequestError::unsupported_transfer_encoding,
       "HTTP/1.1 501 Not Implemented" FIELDS "Unsupported transfer encoding"},
      // no fixed bytes: nothing refused, and a 417 that the session dates
      {RequestError::none, ""},
      {RequestError::expectation_failed, ""},
  };
  // clang-format on
#undef FIELDS
  for (const auto &c : cases)
    EXPECT_EQ(error_response(c.error), c.wire) << static_cast<int>(c.error);
}

// Five characters are escaped, the two quotes as numeric references. An ampersand is escaped even
// where it already begins an entity, so "/&amp;" becomes "/&amp;amp;", while percent escapes, plus
// and hash pass through unchanged.
TEST(AppendRedirectBody, LinksTheEscapedLocation) {
  // clang-format off
  struct Case {
    std::string_view location;
    std::string_view body;
  } cases[] = {
      {"/a/b", "<a href=\"/a/b\">Moved Permanently</a>.\n\n"},
      {"/", "<a href=\"/\">Moved Permanently</a>.\n\n"},
      {"/a?x=1&y=2", "<a href=\"/a?x=1&amp;y=2\">Moved Permanently</a>.\n\n"},
      {"/<b>\"q\"'s'", "<a href=\"/&lt;b&gt;&#34;q&#34;&#39;s&#39;\">Moved Permanently</a>.\n\n"},
      {"/&amp;", "<a href=\"/&amp;amp;\">Moved Permanently</a>.\n\n"},
      {"/%20+#", "<a href=\"/%20+#\">Moved Permanently</a>.\n\n"},
  };
  // clang-format on
  for (const auto &c : cases) {
    std::string out = "head|";
    append_redirect_body(out, c.location);
    EXPECT_EQ(out, "head|" + std::string(c.body)) << c.location;
  }
}

} // namespace
} // namespace http
