#include "http/core/chars.hpp"

#include <string>

#include <gtest/gtest.h>

namespace http {
namespace {

// The scan looks at eight bytes at once: each byte value at each place of a word, and in the
// bytes after the last whole word, is found where it is; a control byte before it hides it.
TEST(FirstControl, FindsEveryControlByteAtEveryOffset) {
  for (std::size_t size = 1; size <= 20; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string s(size, 'a');
        s[at] = static_cast<char>(c);
        bool control = c < 0x20 || c == 0x7f;
        ASSERT_EQ(first_control(s), control ? at : std::string_view::npos)
            << "size " << size << ", byte " << c << " at " << at;
        // Bytes from 0x80 up beside it change nothing.
        std::string high(size, '\xff');
        high[at] = static_cast<char>(c);
        ASSERT_EQ(first_control(high), control ? at : std::string_view::npos)
            << "among 0xFF: size " << size << ", byte " << c << " at " << at;
      }
    }
  }
}

TEST(FirstControl, StartsWhereItIsTold) {
  std::string s = "\001bcdefghijklmnop\177q\tr";
  EXPECT_EQ(first_control(s), 0U);
  EXPECT_EQ(first_control(s, 1), 16U);
  EXPECT_EQ(first_control(s, 17), 18U);
  EXPECT_EQ(first_control(s, 19), std::string_view::npos);
  EXPECT_EQ(first_control(s, s.size()), std::string_view::npos);
  EXPECT_EQ(first_control(""), std::string_view::npos);
}

} // namespace
} // namespace http
