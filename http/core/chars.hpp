// Byte classes the parsers share.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace http {

// The value of a hex digit, or -1.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// A membership table for letters, digits and the bytes of `extra`.
constexpr std::array<bool, 256> alnum_and(std::string_view extra) {
  std::array<bool, 256> table{};
  for (unsigned char c : extra)
    table[c] = true;
  for (int c = '0'; c <= '9'; ++c)
    table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c)
    table[c] = table[c - 'a' + 'A'] = true;
  return table;
}

// Where the first control byte (below 0x20, or DEL) of `s` is at or after `from`; npos when
// there is none. Text has few, so eight bytes are looked at at once: a byte below 0x20 borrows
// into its top bit when 0x20 is taken from it, DEL becomes zero when xored with 0x7F and borrows
// likewise, and a byte from 0x80 up has its top bit set and is masked off. Only a word that
// holds one of them is gone through byte by byte.
inline std::size_t first_control(std::string_view s, std::size_t from = 0) {
  constexpr std::uint64_t ones = 0x0101010101010101, tops = 0x8080808080808080;
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    std::uint64_t del = word ^ (ones * 0x7f);
    if ((((word - ones * 0x20) & ~word) | ((del - ones) & ~del)) & tops)
      break;
  }
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f)
      return i;
  }
  return std::string_view::npos;
}

} // namespace http
