/*
 * Follows a request head from raw received bytes to a filled Request. find_head_end reports the
 * length of a whole head, or 0 while more bytes are needed, and keeps its place between calls in a
 * position the caller owns; parse_request_head then takes exactly those bytes. One table of valid
 * heads drives both steps, so a head the search can delimit is also one the parser accepts.
 * Malformed heads go through the search first too, because the parser is only given whole heads.
 * The last tests look at what a successful parse leaves in the Request: framing, connection flags,
 * host and the field list.
 */
#include "http/core/request_parser.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace http {
namespace {

using namespace std::literals;

// Request-line and field prefixes for the tables below.
#define G11 "GET / HTTP/1.1\r\n"
// HTTP/1.0 heads are accepted without a Host field, so the rows built on this prefix leave out H.
#define G10 "GET / HTTP/1.0\r\n"
// A valid Host line, so that an HTTP/1.1 row gets past the Host check and reaches the rule it is
// about. These are macros because adjacent string literals are joined at compile time, which named
// constants would not allow.
#define H "Host: a\r\n"

// A head far longer than the others: 20 bytes of request line, 19 of Host, 6,980 in 300 numbered
// fields and the final CRLF make 7,021 bytes. The split tests cut it at every one of those
// offsets, so its size sets much of their running time.
std::string many_fields() {
  std::string s = "GET /many HTTP/1.1\r\nHost: example.com\r\n";
  for (int i = 0; i < 300; ++i)
    s += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
  // Each field already ends in its own CRLF; this one is the empty line that ends the head.
  return s + "\r\n";
}

// One accepted head and what the parser must report for it. The two views refer to string literals
// in the table, not to raw, so they stay valid when rows are copied into the vector.
struct ValidHead {
  std::string raw;
  std::string_view method;
  std::string_view target;
  // Only the minor digit is kept per row, since each row is HTTP/1.x and the parser test expects
  // major 1 for all of them.
  int minor;
};

// Built once on first use and then shared by reference. The rows mix CRLF and bare LF line ends,
// even within one head, because both end a line here. A new row must be a single complete head
// with nothing after it: the tests take raw.size() as the place where the head ends.
const std::vector<ValidHead> &valid_heads() {
  // clang-format off
  static const std::vector<ValidHead> heads = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", 1},
      {"GET / HTTP/1.1\nHost: a\n\n", "GET", "/", 1},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", "GET", "/", 1},
      {"GET /x HTTP/1.1\nHost: a\r\n\n", "GET", "/x", 1},
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", 0},
      {"GET / HTTP/1.0\n\n", "GET", "/", 0},
      {"GET / HTTP/1.9\r\nHost: a\r\n\r\n", "GET", "/", 9},
      {"GET http://example.com/a/b?c HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET", "http://example.com/a/b?c", 1},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "OPTIONS", "*", 1},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "CONNECT", "example.com:443", 1},
      {"PURGE /a%20b/c+d#e?q=%zz HTTP/1.1\r\nHost: a\r\n\r\n", "PURGE", "/a%20b/c+d#e?q=%zz", 1},
      {"!#$%&'*+-.^_`|~09AZaz /m HTTP/1.1\r\nHost: a\r\n\r\n", "!#$%&'*+-.^_`|~09AZaz", "/m", 1},
      {"POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", "POST", "/p", 1},
      {"GET / HTTP/1.1\r\nHost:   a \t\r\nX:\r\nY: \x80\xff\r\nZ: a\tb\r\n\r\n", "GET", "/", 1},
      {many_fields(), "GET", "/many", 1},
  };
  // clang-format on
  return heads;
}

// Whatever follows a head (the next pipelined request) must not change where it ends.
constexpr std::string_view next_request = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";

// Each head is searched twice, alone and with another request behind it. The second search would
// expose one that runs on to the last empty line in the buffer instead of stopping at the first.
TEST(FindHeadEnd, FindsTheEndOfEveryValidHead) {
  for (const auto &h : valid_heads()) {
    SCOPED_TRACE(h.raw.substr(0, 40));
    std::size_t scanned = 0;
    EXPECT_EQ(find_head_end(h.raw, scanned), h.raw.size());
    auto input = h.raw + std::string(next_request);
    // The position belongs to one buffer and one search. The call above may have advanced it, so a
    // new search has to start from 0 again.
    scanned = 0;
    EXPECT_EQ(find_head_end(input, scanned), h.raw.size());
  }
}

// Delivers each head in two parts, as a socket might. The first part must give 0, and the second
// call, which sees the whole buffer but resumes from the saved position, must still find the same
// end.
TEST(FindHeadEnd, SplitAtEveryOffsetGivesTheSameLength) {
  for (const auto &h : valid_heads()) {
    SCOPED_TRACE(h.raw.substr(0, 40));
    auto input = h.raw + std::string(next_request);
    // Stops one short of the full size, since at k equal to raw.size() the first part would
    // already be a whole head and the result would not be 0.
    for (std::size_t k = 0; k < h.raw.size(); ++k) {
      std::size_t scanned = 0;
      ASSERT_EQ(find_head_end(std::string_view(input).substr(0, k), scanned), 0u)
          << "first part " << k;
      // A position beyond the bytes seen so far would make the next call skip input it has never
      // looked at.
      ASSERT_LE(scanned, k);
      // scanned is deliberately not reset. Take "GET / HTTP/1.0\n\n", 16 bytes long, split at 15:
      // the first LF came in the first part and the second LF in the next, so the saved position
      // must still let this call recognise the pair.
      ASSERT_EQ(find_head_end(input, scanned), h.raw.size()) << "split at " << k;
    }
  }
}

// The extreme case of splitting: the position is carried through one call per byte, so an error
// that only builds up over many resumed searches would show here.
TEST(FindHeadEnd, ByteByByteCarriesTheSearchPosition) {
  for (const auto &h : valid_heads()) {
    SCOPED_TRACE(h.raw.substr(0, 40));
    auto input = h.raw + std::string(next_request);
    std::size_t scanned = 0;
    std::size_t found = 0;
    std::size_t k = 0;
    // Each pass shows the search one more byte from the same start, which keeps the saved offset
    // meaningful. The bound on k ends the loop if the end is never found; k then equals
    // input.size(), and the checks below fail rather than the test hanging.
    while (found == 0 && k < input.size())
      found = find_head_end(std::string_view(input).substr(0, ++k), scanned);
    EXPECT_EQ(found, h.raw.size());
    EXPECT_EQ(k, h.raw.size()); // found as soon as its last byte arrived
  }
}

// Result 0 can only mean "not yet", as a whole head is never empty. The rows with "\r\r\n" matter
// most: that sequence holds a single LF, so it ends one line with a stray CR in it and must not be
// taken for a line end followed by an empty line.
TEST(FindHeadEnd, WaitsForAnUnfinishedHead) {
  for (auto in :
       {""sv, "GET / HTTP/1.1"sv, "GET / HTTP/1.1\r\n"sv, "GET / HTTP/1.1\r\nHost: a\r\n"sv,
        "GET / HTTP/1.1\r\nHost: a\r\n\r"sv, "GET / HTTP/1.1\n\r"sv, "GET / HTTP/1.1\r\r\n"sv,
        "GET / HTTP/1.1\r\nHost: a\r\r\n"sv}) {
    std::size_t scanned = 0;
    EXPECT_EQ(find_head_end(in, scanned), 0u) << in;
  }
}

// Counts the bytes of empty lines ahead of a request. A line counts only when it is exactly CRLF
// or LF; a space or tab before the line end stops the count, as does a CR without its LF.
TEST(SkipEmptyLines, SkipsOnlyWholeEmptyLines) {
  // clang-format off
  struct Case {
    std::string_view in;
    // In bytes, not lines: "\r\n\n\r\nGET" opens with three empty lines of 2, 1 and 2 bytes, which
    // gives 5. For "\r\n\r" the answer is 2, so the trailing CR stays in the buffer until the next
    // byte decides what it is.
    std::size_t skipped;
  } cases[] = {
      {"", 0},
      {"GET", 0},
      {"\r\nGET", 2},
      {"\nGET", 1},
      {"\r\n\n\r\nGET", 5},
      {"\r", 0},    // the LF may still come
      {"\r\n\r", 2},
      {"\rGET", 0}, // a bare CR is no empty line
      {" \r\nGET", 0},
      {"\t\r\nGET", 0},
  };
  // clang-format on
  for (const auto &c : cases)
    EXPECT_EQ(skip_empty_lines(c.in), c.skipped) << c.in;
}

// Runs the same heads that the search tests delimit, so the two functions must agree on line ends:
// a head closed by bare LFs has to parse as well as one closed by CRLFs.
TEST(ParseRequestHead, AcceptsValidHeads) {
  for (const auto &h : valid_heads()) {
    SCOPED_TRACE(h.raw.substr(0, 40));
    Request req;
    // An ASSERT, because the fields compared below mean nothing after a refused parse.
    ASSERT_TRUE(parse_request_head(h.raw, req).ok());
    EXPECT_EQ(req.method, h.method);
    EXPECT_EQ(req.target, h.target);
    EXPECT_EQ(req.version.major, 1);
    EXPECT_EQ(req.version.minor, h.minor);
  }
}

// Each row fixes both the error and the check behind it. The request line splits at its first two
// spaces, and the rows follow from that: "GET  / HTTP/1.1" has an empty target and fails as
// request_line, while "GET /  HTTP/1.1" leaves " HTTP/1.1" as the version and fails as version.
TEST(ParseRequestHead, RefusesEveryMalformedHead) {
  // clang-format off
  struct Case {
    // Rows containing "\0" carry the sv suffix, which applies to the whole joined literal. Without
    // it the view would be measured as a C string and end at the first NUL, losing the rest of the
    // head.
    std::string_view head;
    // Shape and support are told apart: "HTTP/2.0" is well formed but has another major version,
    // so it gives unsupported_version, whereas "HTTP/1.10" does not fit the one-digit form and
    // gives bad_request.
    RequestError error; // what the client is told
    // Many causes share bad_request, so the error alone would not show that the intended rule
    // fired. Some rows also fix which check wins: a first line of " Host: a" leaves the head
    // without a usable Host, yet it must be reported as obs_fold and not as host_missing.
    Cause cause;        // the check that fires
  } cases[] = {
      // request line: method SP request-target SP HTTP-version, single spaces, nothing else
      {"GET  / HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::request_line},
      {"GET /  HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::version},
      {" GET / HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::request_line},
      {"GET / HTTP/1.1 \r\n" H "\r\n", RequestError::bad_request, Cause::version},
      {"GET /a b HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::version}, // "b HTTP/1.1" is no version
      {"GET / \r\n" H "\r\n", RequestError::bad_request, Cause::version},
      {"GET /\r\n" H "\r\n", RequestError::bad_request, Cause::request_line},
      {"GET\r\n" H "\r\n", RequestError::bad_request, Cause::request_line},
      {"GET\t/\tHTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::request_line},
      {"GET / HTTP/1.1\rHost: a\r\n\r\n", RequestError::bad_request, Cause::version},
      // method must be a token
      {"G(T / HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::method},
      {"GET@ / HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::method},
      {"G\"T / HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::method},
      {"G\x80T / HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::method},
      {"G\x7fT / HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::method},
      {"G\0T / HTTP/1.1\r\n" H "\r\n"sv, RequestError::bad_request, Cause::method},
      // target: no control bytes or DEL, valid escapes, a known form
      {"GET /a\0b HTTP/1.1\r\n" H "\r\n"sv, RequestError::bad_request, Cause::target_bytes},
      {"GET /a\x01z HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::target_bytes},
      {"GET /a\x1fz HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::target_bytes},
      {"GET /a\x7fz HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::target_bytes},
      {"GET /a\rb HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::target_bytes},
      {"GET /%zz HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::target},
      {"GET /%4 HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::target},
      {"GET /% HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::target},
      {"GET /%g0 HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::target},
      {"GET /%4?x HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::target},
      {"GET a/b HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::target},
      {"GET 1http://a/ HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::target},
      {"GET http://a%zz/ HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::target},
      {"GET http://[::1/ HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::target},
      {"GET http://a b/ HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::version}, // the space splits the line
      {"GET http://a\"b/ HTTP/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::target},
      // HTTP-version = "HTTP/" DIGIT "." DIGIT, case-sensitive (RFC 9112 2.3)
      {"GET / HTTP/2.0\r\n" H "\r\n", RequestError::unsupported_version, Cause::version_major},
      {"GET / HTTP/0.9\r\n" H "\r\n", RequestError::unsupported_version, Cause::version_major},
      {"GET / HTTP/3.1\r\n" H "\r\n", RequestError::unsupported_version, Cause::version_major},
      {"GET / HTTP/9.9\r\n" H "\r\n", RequestError::unsupported_version, Cause::version_major},
      {"GET / HTTP/1.10\r\n" H "\r\n", RequestError::bad_request, Cause::version},
      {"GET / HTTP/10.1\r\n" H "\r\n", RequestError::bad_request, Cause::version},
      {"GET / HTTP/1\r\n" H "\r\n", RequestError::bad_request, Cause::version},
      {"GET / HTTP/1.\r\n" H "\r\n", RequestError::bad_request, Cause::version},
      {"GET / HTTP/11\r\n" H "\r\n", RequestError::bad_request, Cause::version},
      {"GET / HTTP/1,1\r\n" H "\r\n", RequestError::bad_request, Cause::version},
      {"GET / HTTP/1.x\r\n" H "\r\n", RequestError::bad_request, Cause::version},
      {"GET / HTTP/a.1\r\n" H "\r\n", RequestError::bad_request, Cause::version},
      {"GET / http/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::version},
      {"GET / HTTPS/1.1\r\n" H "\r\n", RequestError::bad_request, Cause::version},
      {"GET / HTTP/1.1x\r\n" H "\r\n", RequestError::bad_request, Cause::version},
      // field lines: name ":" OWS value OWS
      {G11 H "X : a\r\n\r\n", RequestError::invalid_header_name, Cause::field_name}, // RFC 9112 5.1
      {G11 H "X\t: a\r\n\r\n", RequestError::invalid_header_name, Cause::field_name},
      {G11 "Host : a\r\n\r\n", RequestError::invalid_header_name, Cause::field_name},
      {G11 H ": a\r\n\r\n", RequestError::invalid_header_name, Cause::field_name},
      {G11 H "X(: a\r\n\r\n", RequestError::invalid_header_name, Cause::field_name},
      {G11 H "X/: a\r\n\r\n", RequestError::invalid_header_name, Cause::field_name},
      {G11 H "X@: a\r\n\r\n", RequestError::invalid_header_name, Cause::field_name},
      {G11 H "X\": a\r\n\r\n", RequestError::invalid_header_name, Cause::field_name},
      {G11 H "X\x7f: a\r\n\r\n", RequestError::invalid_header_name, Cause::field_name},
      {G11 H "X\x80: a\r\n\r\n", RequestError::invalid_header_name, Cause::field_name},
      {G11 H "X\x01: a\r\n\r\n", RequestError::invalid_header_name, Cause::field_name},
      {G11 H "X\0: a\r\n\r\n"sv, RequestError::invalid_header_name, Cause::field_name},
      {G11 H "\rX: a\r\n\r\n", RequestError::invalid_header_name, Cause::field_name},
      {G11 H "X\r: a\r\n\r\n", RequestError::invalid_header_name, Cause::field_name},
      {G11 H "NoColon\r\n\r\n", RequestError::bad_request, Cause::no_colon},
      {G11 " Host: a\r\n\r\n", RequestError::bad_request, Cause::obs_fold}, // whitespace before the first field (RFC 9112 2.2)
      {G11 H "X: a\r\n b\r\n\r\n", RequestError::bad_request, Cause::obs_fold}, // obs-fold (RFC 9112 5.2)
      {G11 H "X: a\r\n\tb\r\n\r\n", RequestError::bad_request, Cause::obs_fold},
      {G11 H "X: a\n b\n\n", RequestError::bad_request, Cause::obs_fold},
      // field values: VCHAR, obs-text, SP and HTAB only
      {G11 H "X: a\0b\r\n\r\n"sv, RequestError::invalid_header_value, Cause::field_value},
      {G11 H "X: a\x01z\r\n\r\n", RequestError::invalid_header_value, Cause::field_value},
      {G11 H "X: a\x08z\r\n\r\n", RequestError::invalid_header_value, Cause::field_value},
      {G11 H "X: a\x0bz\r\n\r\n", RequestError::invalid_header_value, Cause::field_value},
      {G11 H "X: a\x0cz\r\n\r\n", RequestError::invalid_header_value, Cause::field_value},
      {G11 H "X: a\x1bz\r\n\r\n", RequestError::invalid_header_value, Cause::field_value},
      {G11 H "X: a\x1fz\r\n\r\n", RequestError::invalid_header_value, Cause::field_value},
      {G11 H "X: a\x7fz\r\n\r\n", RequestError::invalid_header_value, Cause::field_value},
      {G11 H "X: a\rb\r\n\r\n", RequestError::invalid_header_value, Cause::field_value}, // bare CR (RFC 9112 2.2)
      {G11 H "X: a\r\r\n\r\n", RequestError::invalid_header_value, Cause::field_value},
      {G11 "Host: a\x7f\r\n\r\n", RequestError::invalid_header_value, Cause::field_value},
      // Host: exactly one in HTTP/1.1, at most one in HTTP/1.0, each uri-host [":" port] (RFC 9112 3.2)
      {G11 "\r\n", RequestError::missing_host, Cause::host_missing},
      {G11 "X: a\r\n\r\n", RequestError::missing_host, Cause::host_missing},
      {"GET / HTTP/1.9\r\n\r\n", RequestError::missing_host, Cause::host_missing},
      {G11 "Host: a\r\nHost: a\r\n\r\n", RequestError::malformed_host, Cause::host_repeated},
      {G11 "Host: a\r\nHost: b\r\n\r\n", RequestError::malformed_host, Cause::host_repeated},
      {G10 "Host: a\r\nhost: b\r\n\r\n", RequestError::malformed_host, Cause::host_repeated},
      {G11 "Host: a b\r\n\r\n", RequestError::malformed_host, Cause::host_value},
      {G11 "Host: a/b\r\n\r\n", RequestError::malformed_host, Cause::host_value},
      {G11 "Host: u@a\r\n\r\n", RequestError::malformed_host, Cause::host_value},
      {G11 "Host: a:b\r\n\r\n", RequestError::malformed_host, Cause::host_value},
      {G11 "Host: a:80:80\r\n\r\n", RequestError::malformed_host, Cause::host_value},
      {G11 "Host: ::1\r\n\r\n", RequestError::malformed_host, Cause::host_value},
      {G11 "Host: [::1\r\n\r\n", RequestError::malformed_host, Cause::host_value},
      {G11 "Host: [::1]x\r\n\r\n", RequestError::malformed_host, Cause::host_value},
      {G11 "Host: a\x80\r\n\r\n", RequestError::malformed_host, Cause::host_value},
      {G10 "Host: a b\r\n\r\n", RequestError::malformed_host, Cause::host_value},
      // Content-Length = 1*DIGIT, one value however often sent (RFC 9110 8.6, RFC 9112 6.3)
      {G11 H "Content-Length: abc\r\n\r\n", RequestError::bad_request, Cause::content_length},
      {G11 H "Content-Length: +5\r\n\r\n", RequestError::bad_request, Cause::content_length},
      {G11 H "Content-Length: -5\r\n\r\n", RequestError::bad_request, Cause::content_length},
      {G11 H "Content-Length: 0x5\r\n\r\n", RequestError::bad_request, Cause::content_length},
      {G11 H "Content-Length: 5 5\r\n\r\n", RequestError::bad_request, Cause::content_length},
      {G11 H "Content-Length: 5, 5\r\n\r\n", RequestError::bad_request, Cause::content_length},
      {G11 H "Content-Length: 5.0\r\n\r\n", RequestError::bad_request, Cause::content_length},
      {G11 H "Content-Length:\r\n\r\n", RequestError::bad_request, Cause::content_length},
      {G11 H "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", RequestError::bad_request, Cause::content_length},
      {G11 H "Content-Length: 5\r\nContent-Length: x\r\n\r\n", RequestError::bad_request, Cause::content_length},
      {G11 H "Content-Length: 18446744073709551616\r\n\r\n", RequestError::bad_request, Cause::content_length}, // 2^64
      {G11 H "Content-Length: 99999999999999999999999\r\n\r\n", RequestError::bad_request, Cause::content_length},
      // Transfer-Encoding: chunked, once, last, only in HTTP/1.1, never with Content-Length (RFC 9112 6.1)
      {G11 H "Transfer-Encoding: gzip\r\n\r\n", RequestError::unsupported_transfer_encoding, Cause::coding},
      {G11 H "Transfer-Encoding: gzip, chunked\r\n\r\n", RequestError::unsupported_transfer_encoding, Cause::coding},
      {G11 H "Transfer-Encoding: identity\r\n\r\n", RequestError::unsupported_transfer_encoding, Cause::coding},
      {G11 H "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", RequestError::bad_request, Cause::coding_and_length},
      {G11 H "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", RequestError::bad_request, Cause::coding_and_length},
      {G11 H "Transfer-Encoding: chunked, chunked\r\n\r\n", RequestError::bad_request, Cause::chunked_placement},
      {G11 H "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", RequestError::bad_request, Cause::chunked_placement},
      {G11 H "Transfer-Encoding:\r\n\r\n", RequestError::bad_request, Cause::chunked_placement},
      {G10 "Transfer-Encoding: chunked\r\n\r\n", RequestError::bad_request, Cause::coding_in_1_0},
      // Expect: only 100-continue is met (RFC 9110 10.1.1)
      {G11 H "Expect: foo\r\n\r\n", RequestError::expectation_failed, Cause::expectation},
      {G11 H "Expect: 100-continue, foo\r\n\r\n", RequestError::expectation_failed, Cause::expectation},
      {G11 H "Expect: 100-continue\r\nExpect: foo\r\n\r\n", RequestError::expectation_failed, Cause::expectation},
      {G11 H "Expect: foo\r\nExpect: 100-continue\r\n\r\n", RequestError::expectation_failed, Cause::expectation},
      {G10 "Expect: 200-ok\r\n\r\n", RequestError::expectation_failed, Cause::expectation},
  };
  // clang-format on
  for (const auto &c : cases) {
    // PrintToString escapes control bytes, which many of these rows contain, so that a failure
    // message stays readable.
    SCOPED_TRACE(testing::PrintToString(std::string(c.head)));
    std::size_t scanned = 0;
    // Guards the table itself: a row that lacks its empty line, or has bytes after it, would break
    // the parser's precondition and test something else. It also shows that stray CRs and NULs
    // inside a line do not end the head early.
    ASSERT_EQ(find_head_end(c.head, scanned), c.head.size()) << "not a whole head";
    Request req;
    auto check = parse_request_head(c.head, req);
    // The casts make a failure print the enumerators as plain numbers.
    EXPECT_EQ(static_cast<int>(check.error), static_cast<int>(c.error));
    EXPECT_EQ(static_cast<int>(check.cause), static_cast<int>(c.cause));
  }
}

// How the fields decide where the body ends. Repeated Content-Length lines are fine when they
// agree, surrounding blanks and leading zeros do not count ("007" is 7), and empty list elements
// around chunked are ignored. HTTP/1.9 is treated like 1.1 and may use chunked.
TEST(ParseRequestHead, FramesTheBody) {
  // clang-format off
  struct Case {
    std::string_view head;
    // A Content-Length of 0 is reported as none, the same as no length at all, so length framing
    // in these rows means at least one byte follows.
    Body::Framing framing;
    // Is 0 unless the framing is length. It has to be unsigned: 9999999999999999999 is above the
    // largest signed 64-bit value, 9223372036854775807, but below 2^64, and must be kept exactly.
    std::uint64_t length;
  } cases[] = {
      {G11 H "\r\n", Body::Framing::none, 0},
      {G11 H "Content-Length: 0\r\n\r\n", Body::Framing::none, 0},
      {G11 H "Content-Length: 10\r\n\r\n", Body::Framing::length, 10},
      {G11 H "Content-Length:  007 \r\n\r\n", Body::Framing::length, 7},
      {G11 H "Content-Length: 5\r\ncontent-length: 5\r\n\r\n", Body::Framing::length, 5},
      {G11 H "Content-Length: 9999999999999999999\r\n\r\n", Body::Framing::length, 9999999999999999999u},
      {G10 "Content-Length: 3\r\n\r\n", Body::Framing::length, 3},
      {G11 H "Transfer-Encoding: chunked\r\n\r\n", Body::Framing::chunked, 0},
      {G11 H "transfer-encoding: CHUNKED\r\n\r\n", Body::Framing::chunked, 0},
      {G11 H "Transfer-Encoding: ,chunked,\r\n\r\n", Body::Framing::chunked, 0},
      {"GET / HTTP/1.9\r\n" H "Transfer-Encoding: chunked\r\n\r\n", Body::Framing::chunked, 0},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.head);
    Request req;
    ASSERT_TRUE(parse_request_head(c.head, req).ok());
    EXPECT_EQ(req.body.framing, c.framing);
    EXPECT_EQ(req.body.length, c.length);
  }
}

// Options are compared as whole list elements without regard to case, across all Connection lines,
// so "Upgrade, close" sets the flag and "closed" does not.
TEST(ParseRequestHead, NotesConnectionAndExpect) {
  // clang-format off
  struct Case {
    std::string_view head;
    // These record what the client wrote, not what will happen. A plain HTTP/1.1 head leaves all
    // three false although such a connection persists by default, and "keep-alive , close" sets
    // both of the first two; choosing between them is left to later code.
    bool close, keep_alive, expect_continue;
  } cases[] = {
      {G11 H "\r\n", false, false, false},
      {G11 H "Connection: close\r\n\r\n", true, false, false},
      {G11 H "Connection: CLOSE\r\n\r\n", true, false, false},
      {G11 H "Connection: Upgrade, close\r\n\r\n", true, false, false},
      {G11 H "Connection: closed\r\n\r\n", false, false, false},
      {G11 H "Connection: x\r\nConnection: close\r\n\r\n", true, false, false},
      {G10 "Connection: keep-alive\r\n\r\n", false, true, false},
      {G10 "Connection: Keep-Alive\r\n\r\n", false, true, false},
      {G10 "Connection: keep-alive , close\r\n\r\n", true, true, false},
      {G10 "Connection: keep-alive-ish\r\n\r\n", false, false, false},
      {G11 H "Expect: 100-continue\r\n\r\n", false, false, true},
      {G11 H "expect: 100-CONTINUE\r\n\r\n", false, false, true},
      {G11 H "Expect: 100-Continue\r\nExpect: 100-continue\r\n\r\n", false, false, true},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(c.head);
    Request req;
    ASSERT_TRUE(parse_request_head(c.head, req).ok());
    EXPECT_EQ(req.connection_close, c.close);
    EXPECT_EQ(req.connection_keep_alive, c.keep_alive);
    EXPECT_EQ(req.expect_continue, c.expect_continue);
  }
}

// The host keeps its port but loses the blanks around it. The second parse checks that a Request
// can serve one head after another without carrying values over.
TEST(ParseRequestHead, KeepsHostAndReusesTheRequest) {
  Request req;
  ASSERT_TRUE(parse_request_head(G11 "Host:  example.com:8080 \r\n\r\n", req).ok());
  EXPECT_EQ(req.host, "example.com:8080");
  // A second parse into the same object starts from scratch.
  ASSERT_TRUE(parse_request_head(G10 "\r\n", req).ok());
  // This head is valid without a Host because it is HTTP/1.0, so nothing in it would overwrite
  // example.com:8080; the parser has to clear the old value itself.
  EXPECT_EQ(req.host, "");
  EXPECT_EQ(req.body.framing, Body::Framing::none);
  EXPECT_FALSE(req.connection_close);
}

// Covers iteration and lookup on one head that mixes line ends, blanks around values, an empty
// value and a name sent twice in different case.
TEST(HeaderFields, WalksTheFieldsInOrderAndFindsByName) {
  // Fields are views into these bytes, so whatever buffer a head is parsed from must outlive every
  // use of its header fields.
  std::string_view head =
      "GET / HTTP/1.1\r\nHost: example.com\r\nX-A:  one \r\nx-a: two\nEmpty:\r\n"
      "X-B:\tb\t\r\nX-C: c: d\r\n\r\n";
  Request req;
  ASSERT_TRUE(parse_request_head(head, req).ok());
  std::vector<std::pair<std::string_view, std::string_view>> seen;
  for (const auto &f : req.headers) {
    seen.emplace_back(f.name, f.value);
    // views into the received bytes, not copies
    EXPECT_GE(f.name.data(), head.data());
    // In a field line the name comes before the value, so checking where the name starts and where
    // the value ends is enough to place the whole field inside head.
    EXPECT_LE(f.value.data() + f.value.size(), head.data() + head.size());
  }
  // Names keep the case they were sent in, and X-A and x-a remain two entries rather than being
  // merged. Only the first colon separates name from value, so X-C has the value "c: d".
  std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"Host", "example.com"}, {"X-A", "one"}, {"x-a", "two"},
      {"Empty", ""},           {"X-B", "b"},   {"X-C", "c: d"}};
  EXPECT_EQ(seen, expected);

  EXPECT_EQ(req.headers.get("x-A"), "one"); // the first of several
  EXPECT_EQ(req.headers.get("HOST"), "example.com");
  EXPECT_EQ(req.headers.get("x-c"), "c: d");
  // A missing field reads as "", which is also the value of the field named Empty. Code that must
  // tell absent from empty has to walk the fields instead.
  EXPECT_EQ(req.headers.get("missing"), "");
  // "X" begins several names here but equals none of them; lookup compares whole names.
  EXPECT_EQ(req.headers.get("X"), "");
}

// An empty field block is an ordinary case, since HTTP/1.0 needs no fields, and a loop over it
// must run zero times.
TEST(HeaderFields, EmptyBlockHasNoFields) {
  Request req;
  ASSERT_TRUE(parse_request_head("GET / HTTP/1.0\n\n", req).ok());
  EXPECT_TRUE(req.headers.begin() == req.headers.end());
  // The two iterators come from separate default-constructed objects, so an empty list's begin and
  // end must compare equal without depending on which object made them.
  EXPECT_TRUE(HeaderFields().begin() == HeaderFields().end());
}

#undef G11
#undef G10
#undef H

} // namespace
} // namespace http
