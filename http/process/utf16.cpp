#include "http/process/utf16.hpp"

namespace http {
namespace {

constexpr char16_t replacement = 0xFFFD;

// The range the second byte of a sequence must fall in, given its first byte (Unicode Table 3-7,
// "Well-Formed UTF-8 Byte Sequences"): narrower than 80..BF after E0 (no overlong three-byte
// form), ED (no surrogate), F0 (no overlong four-byte form) and F4 (nothing above U+10FFFF).
// Every later byte is 80..BF.
struct Lead {
  int length; // 0: the byte starts no sequence (80..C1, F5..FF)
  unsigned char low, high;
};

constexpr Lead lead_of(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF)
    return {2, 0x80, 0xBF};
  if (byte == 0xE0)
    return {3, 0xA0, 0xBF};
  if (byte == 0xED)
    return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF)
    return {3, 0x80, 0xBF};
  if (byte == 0xF0)
    return {4, 0x90, 0xBF};
  if (byte == 0xF4)
    return {4, 0x80, 0x8F};
  if (byte >= 0xF1 && byte <= 0xF3)
    return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

} // namespace

std::u16string utf8_to_utf16(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size()); // never more code units than bytes
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      text.push_back(byte);
      ++i;
      continue;
    }
    Lead lead = lead_of(byte);
    if (lead.length == 0) {
      text.push_back(replacement);
      ++i;
      continue;
    }
    // The sequence's value, byte by byte; the first byte out of range ends the maximal subpart
    // before it, and only that subpart becomes one U+FFFD.
    char32_t value = byte & (0xFF >> (lead.length + 1));
    std::size_t taken = 1;
    for (; taken < static_cast<std::size_t>(lead.length) && i + taken < bytes.size(); ++taken) {
      auto next = static_cast<unsigned char>(bytes[i + taken]);
      unsigned char low = taken == 1 ? lead.low : 0x80;
      unsigned char high = taken == 1 ? lead.high : 0xBF;
      if (next < low || next > high)
        break;
      value = (value << 6) | (next & 0x3F);
    }
    i += taken;
    if (taken < static_cast<std::size_t>(lead.length)) {
      text.push_back(replacement);
    } else if (value < 0x10000) {
      text.push_back(static_cast<char16_t>(value));
    } else {
      value -= 0x10000;
      text.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    }
  }
  return text;
}

} // namespace http
