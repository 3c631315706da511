/*
 * Table-driven checks of four functions: one splits a request target into raw path and query, one
 * undoes percent-encoding, one normalises a path, one judges a host with optional port. Each row
 * pairs an input with the expected outcome, and the tests do not depend on one another. Decoding
 * and cleaning take a scratch string from the caller and return a view, so several tests compare
 * data pointers to tell the input itself from a copy. The table of clean paths is shared by three
 * tests, so a row added there must hold for the result, the no-copy rule and idempotence at once.
 */
#include "http/core/target.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

using namespace std::literals;

TEST(ParseTarget, SplitsPathAndQuery) {
  // clang-format off
  struct Case {
    std::string_view target;
    std::string_view method;
    std::string_view raw_path;
    // Kept apart from the query text because "/a" and "/a?" both give an empty query; only this
    // flag tells them apart.
    bool has_query;
    std::string_view raw_query;
  } cases[] = {
      // origin form
      {"/", "GET", "/", false, ""},
      {"/a/b", "GET", "/a/b", false, ""},
      {"/a?b", "GET", "/a", true, "b"},
      {"/a?", "GET", "/a", true, ""},
      {"/?x", "GET", "/", true, "x"},
      {"/a?b?c", "GET", "/a", true, "b?c"}, // the query starts at the first "?"
      {"/a?b/../c", "GET", "/a", true, "b/../c"},
      {"/a#b", "GET", "/a#b", false, ""}, // "#" is an ordinary path byte here
      {"/a#b?c#d", "GET", "/a#b", true, "c#d"},
      {"/a+b", "GET", "/a+b", false, ""},
      {"/a%20b%2F", "GET", "/a%20b%2F", false, ""},
      {"//a//b", "GET", "//a//b", false, ""},
      {"/*", "GET", "/*", false, ""},
      // absolute form: the path follows scheme and authority
      {"http://example.com/a/b?q", "GET", "/a/b", true, "q"},
      {"http://example.com", "GET", "", false, ""},
      {"http://example.com?q", "GET", "", true, "q"},
      {"http://example.com:8080/a", "GET", "/a", false, ""},
      {"http://[::1]:8080/a", "GET", "/a", false, ""},
      {"HTTPS://example.com/", "GET", "/", false, ""},
      {"http://example.com/a?b#c", "POST", "/a", true, "b#c"},
      // asterisk form (routing decides what a method may do with it)
      {"*", "OPTIONS", "*", false, ""},
      {"*", "GET", "*", false, ""},
      // authority form, CONNECT only: no path
      {"example.com:443", "CONNECT", "", false, ""},
      {"[::1]:443", "CONNECT", "", false, ""},
  };
  // clang-format on
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Url url;
    url.has_query = !c.has_query; // must be overwritten
    // A fatal check, since the fields of a refused target are not worth comparing. It ends the
    // whole test, so rows after the failing one do not run.
    ASSERT_TRUE(parse_target(c.target, c.method, url));
    EXPECT_EQ(url.raw_path, c.raw_path);
    EXPECT_EQ(url.has_query, c.has_query);
    EXPECT_EQ(url.raw_query, c.raw_query);
    EXPECT_EQ(url.path, c.raw_path); // decoded later, by whoever needs it
  }
}

// An escape needs two hex digits right after its "%", and this is enforced while parsing, in path
// and authority alike. In "/%4?x" the "?" cannot serve as the second digit, and in "/%%41" the
// first "%" is followed by another "%", so the valid "%41" behind it does not help.
TEST(ParseTarget, RefusesInvalidTargets) {
  // clang-format off
  struct Case {
    std::string_view target;
    std::string_view method;
  } cases[] = {
      {"", "GET"},
      {"/%zz", "GET"},
      {"/%", "GET"},
      {"/a%", "GET"},
      {"/%4", "GET"},
      {"/%4g", "GET"},
      {"/%g4", "GET"},
      {"/%%41", "GET"},
      {"/%4?x", "GET"},
      {"/a%2", "GET"},
      {"a/b", "GET"}, // neither a path nor a scheme
      {"1http://a/", "GET"},
      {":a", "GET"},
      {"ht~tp://a/", "GET"},
      {"http://a/%zz", "GET"},
      {"http://a%zz/", "GET"},
      {"http://[::1/", "GET"},
      {"http://a:b/", "GET"},
      {"http://a/b/%", "GET"},
      {"*?", "OPTIONS"},
      {"**", "OPTIONS"},
      {"example.com:x", "CONNECT"},
      {"a b:443", "CONNECT"},
  };
  // clang-format on
  for (const auto &c : cases) {
    Url url;
    EXPECT_FALSE(parse_target(c.target, c.method, url)) << c.method << " " << c.target;
  }
}

// Decoding is a single pass whose output is not read again: in "/%2541" the "%25" becomes "%", and
// the "41" after it is copied as plain text, giving "/%41".
TEST(PercentDecode, DecodesEveryEscapeToItsByte) {
  // clang-format off
  struct Case {
    std::string_view raw;
    // A view with its own length, so a decoded NUL can be expected; without the sv suffix "/\0"
    // would end at the NUL and compare as "/".
    std::string_view decoded;
  } cases[] = {
      {"/a%20b", "/a b"},
      {"/%00", "/\0"sv},
      {"/a%0Ab", "/a\nb"},
      {"/%0d%0a", "/\r\n"},
      {"/%ff%FE%80", "/\xff\xfe\x80"}, // not UTF-8, kept as bytes
      {"/%e2%82%AC", "/\xe2\x82\xac"},
      {"/a%2Fb", "/a/b"}, // an encoded slash is a plain byte "/" after decoding
      {"/a%2fb", "/a/b"},
      {"/%2e%2E/x", "/../x"},
      {"/%25", "/%"},
      {"/%2541", "/%41"}, // decoded once only
      {"%41%42%43", "ABC"},
      {"/a+b", "/a+b"},
      {"/%41+b", "/A+b"}, // a "+" is a "+" in the decoding loop too
      {"/a%2Bb", "/a+b"},
      {"/#%23", "/##"},
  };
  // clang-format on
  for (const auto &c : cases) {
    // Must outlive the comparison below, because the returned view may point into it.
    std::string scratch;
    EXPECT_EQ(percent_decode(c.raw, scratch), c.decoded) << c.raw;
  }
}

TEST(PercentDecode, ReturnsThePathItselfWithoutEscapes) {
  // Starts non-empty so that clearing it would show up as well as appending to it.
  std::string scratch = "untouched";
  std::string_view raw = "/a/b+c#d";
  auto decoded = percent_decode(raw, scratch);
  // Equal text would also hold for a copy; only the same address proves that the input was handed
  // back.
  EXPECT_EQ(decoded.data(), raw.data());
  EXPECT_EQ(decoded.size(), raw.size());
  EXPECT_EQ(scratch, "untouched");
}

struct CleanCase {
  std::string_view path;
  // Traced for "/a/b/c/../../d/./e//": the two ".." drop c and then b, "." adds nothing, and the
  // closing run of slashes shrinks to one, which leaves "/a/d/e/". A final slash survives, but a
  // final "." or ".." leaves none behind, except at the root.
  std::string_view clean;
};

// clang-format off
constexpr CleanCase clean_cases[] = {
    // already clean
    {"/", "/"},
    {"/a", "/a"},
    {"/a/", "/a/"},
    {"/a/b/", "/a/b/"},
    {"/a/b.c", "/a/b.c"},
    {"/..a/b../.../.b", "/..a/b../.../.b"},
    {"/%2e%2e/x", "/%2e%2e/x"}, // encoded dot segments are not dot segments
    {"/a/%2e/b", "/a/%2e/b"},
    {"/a%2F%2Fb", "/a%2F%2Fb"},
    {"/a?b", "/a?b"},
    // a leading "/"
    {"", "/"},
    {"a", "/a"},
    {"a/b", "/a/b"},
    {"a/", "/a/"},
    // runs of slashes
    {"//", "/"},
    {"/a//b", "/a/b"},
    {"///a///b///", "/a/b/"},
    {"//a", "/a"},
    // "." segments
    {"/a/./b", "/a/b"},
    {"/./", "/"},
    {"/.", "/"},
    {".", "/"},
    {"/a/.", "/a"},
    {"/a/./", "/a/"},
    {"/./a/./././b/.", "/a/b"},
    // ".." segments take the segment before them; at the root they vanish
    {"/a/b/../c", "/a/c"},
    {"/..", "/"},
    {"..", "/"},
    {"/../", "/"},
    {"/a/..", "/"},
    {"/a/../", "/"},
    {"/a/b/..", "/a"},
    {"/a/b/../", "/a/"},
    {"/../../a", "/a"},
    {"/a/b/../../..", "/"},
    {"/a/../../b/", "/b/"},
    {"/a/b/./../c", "/a/c"},
    {"/a/..//b", "/b"},
    {"/a/b/c/../../d/./e//", "/a/d/e/"},
    {"//../x", "/x"},
};
// clang-format on

TEST(CleanPath, CleansEveryPath) {
  for (const auto &c : clean_cases) {
    std::string scratch;
    EXPECT_EQ(clean_path(c.path, scratch), c.clean) << c.path;
  }
}

TEST(CleanPath, ReturnsACleanPathWithoutCopying) {
  for (const auto &c : clean_cases) {
    // Equal columns mark a row as already clean, so new rows of that kind are picked up here
    // without a second list.
    if (c.path != c.clean)
      continue;
    std::string scratch;
    auto cleaned = clean_path(c.path, scratch);
    EXPECT_EQ(cleaned.data(), c.path.data()) << c.path;
    EXPECT_EQ(cleaned.size(), c.path.size()) << c.path;
    EXPECT_TRUE(scratch.empty()) << c.path;
  }
}

TEST(CleanPath, IsIdempotent) {
  for (const auto &c : clean_cases) {
    std::string first_scratch;
    // Copied into a string of its own, so the second call has an input that does not depend on the
    // first scratch and whose address can be compared below.
    std::string once(clean_path(c.path, first_scratch));
    std::string scratch;
    auto twice = clean_path(once, scratch);
    EXPECT_EQ(twice, once) << c.path;
    EXPECT_EQ(twice.data(), once.data()) << c.path; // a cleaned path takes the fast path
  }
}

// Outside brackets a colon can only introduce the port, which is why "::1" and "a:80:80" fail
// while "[::1]:8080" passes. After "]" nothing but a port may follow. The port is judged by its
// digits alone, so it may be empty or have leading zeros.
TEST(ValidHost, AcceptsUriHostWithOptionalPort) {
  // clang-format off
  struct Case {
    std::string_view host;
    bool valid;
  } cases[] = {
      {"", true}, // RFC 9110 7.2: no authority, empty Host
      {"a", true},
      {"example.com", true},
      {"EXAMPLE.com.", true},
      {"a-b.c_d~e", true},
      {"127.0.0.1", true},
      {"a:80", true},
      {"a:", true}, // port = *DIGIT
      {"a:0080", true},
      {":80", true},
      {"127.0.0.1:8080", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[::1]:", true},
      {"[fe80::1%25eth0]:80", true},
      {"[v1.fe]", true},
      {"a%20b", true},
      {"!$&'()*+,;=", true},
      {"a b", false},
      {"a\tb", false},
      {"a/b", false},
      {"a\\b", false},
      {"u@a", false},
      {"a?b", false},
      {"a#b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a\x80", false},
      {"a\x7f", false},
      {"a\0"sv, false},
      {"a:b", false},
      {"a:80:80", false},
      {"a:8 0", false},
      {"a:-1", false},
      {"::1", false},
      {"::1:80", false},
      {"[::1", false},
      {"::1]", false},
      {"a]", false},
      {"a[", false},
      {"a[b]", false},
      {"[::1]x", false},
      {"[::1]x:80", false},
      {"[::1]:a", false},
      {"[::1]:80]", false},
      {"[[::1]]", false},
      {"[::1]]", false},
      {"%", false},
      {"%zz", false},
      {"a%4", false},
      {"a%4:80", false},
  };
  // clang-format on
  for (const auto &c : cases)
    EXPECT_EQ(valid_host(c.host), c.valid) << testing::PrintToString(std::string(c.host));
}

} // namespace
} // namespace http
