#include "http/process/utf16.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace http {
namespace {

using namespace std::string_view_literals;

struct Case {
  const char *name;
  std::string_view utf8;
  std::u16string_view utf16;
};

// Well-formed text at each sequence length and at the edges of each length's range, and each
// kind of ill-formed input with the U+FFFD it is worth: one per maximal subpart, so a sequence
// cut short costs one, and a byte that can start no sequence (or cannot continue the one begun)
// costs one of its own.
const Case cases[] = {
    {"empty", ""sv, u""sv},
    {"ascii", "Received request for path: /a?b\n"sv, u"Received request for path: /a?b\n"sv},
    {"nul and controls keep their value", "/a\0b\x01\x7F"sv, u"/a\0b\x01\x7F"sv},
    {"line feed inside a path", "/one\ntwo\n"sv, u"/one\ntwo\n"sv},
    {"two bytes", "/caf\xC3\xA9"sv, u"/caf\u00E9"sv},
    {"two bytes, lowest and highest", "\xC2\x80\xDF\xBF"sv, u"\u0080\u07FF"sv},
    {"three bytes", "/\xE2\x82\xAC"sv, u"/\u20AC"sv},
    {"three bytes, lowest and highest", "\xE0\xA0\x80\xEF\xBF\xBF"sv, u"\u0800\uFFFF"sv},
    {"three bytes, around the surrogates", "\xED\x9F\xBF\xEE\x80\x80"sv, u"\uD7FF\uE000"sv},
    {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80"sv, u"\U0001F600"sv},
    {"four bytes, lowest and highest", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"sv,
     u"\U00010000\U0010FFFF"sv},
    {"the path of the log line", "/caf\xC3\xA9/\xE2\x82\xAC"sv, u"/caf\u00E9/\u20AC"sv},

    {"lone continuation byte", "a\x80z"sv, u"a\uFFFDz"sv},
    {"continuation bytes, one each", "\x80\xBF\x80"sv, u"\uFFFD\uFFFD\uFFFD"sv},
    {"overlong two bytes (C0, C1)", "\xC0\xAF\xC1\xBF"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"overlong three bytes", "\xE0\x80\xAF"sv, u"\uFFFD\uFFFD\uFFFD"sv},
    {"overlong four bytes", "\xF0\x80\x80\xAF"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"surrogate encoded in UTF-8", "\xED\xA0\x80"sv, u"\uFFFD\uFFFD\uFFFD"sv},
    {"surrogate pair encoded in UTF-8", "\xED\xA0\xBD\xED\xB8\x80"sv,
     u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"above U+10FFFF after F4", "\xF4\x90\x80\x80"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"bytes that start nothing (F5..FF)", "\xF5\xF8\xFE\xFF"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"truncated two bytes at the end", "/caf\xC3"sv, u"/caf\uFFFD"sv},
    {"truncated three bytes at the end", "/\xE2\x82"sv, u"/\uFFFD"sv},
    {"truncated four bytes at the end", "\xF0\x9F\x98"sv, u"\uFFFD"sv},
    {"truncated, then ascii", "\xE2\x82/x"sv, u"\uFFFD/x"sv},
    {"truncated, then a new sequence", "\xF0\x9F\xC3\xA9"sv, u"\uFFFD\u00E9"sv},
    {"lead byte, then a line feed", "\xC3\n"sv, u"\uFFFD\n"sv},
    {"the Standard's example (Table 3-8)", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv,
     u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"sv},
};

TEST(Utf8ToUtf16, Table) {
  for (const Case &c : cases) {
    std::u16string got = utf8_to_utf16(c.utf8);
    EXPECT_EQ(got, c.utf16) << c.name;
  }
}

// Every Unicode scalar value comes back as itself, through its UTF-8 form: the ranges the table
// samples hold at each of their points.
TEST(Utf8ToUtf16, EveryScalarValueRoundTrips) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF)
      continue;
    // Built from arrays: GCC 12 raises a false -Wrestrict alarm on strings assigned from braces.
    char b[4];
    std::size_t n = 0;
    if (cp < 0x80) {
      b[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      b[0] = static_cast<char>(0xC0 | (cp >> 6));
      b[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      b[0] = static_cast<char>(0xE0 | (cp >> 12));
      b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      b[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      b[0] = static_cast<char>(0xF0 | (cp >> 18));
      b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      b[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    std::string utf8(b, n);
    char16_t w[2];
    std::size_t m = 1;
    if (cp < 0x10000) {
      w[0] = static_cast<char16_t>(cp);
    } else {
      w[0] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      w[1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      m = 2;
    }
    std::u16string want(w, m);
    ASSERT_EQ(utf8_to_utf16(utf8), want) << "U+" << std::hex << static_cast<unsigned>(cp);
  }
}

} // namespace
} // namespace http
