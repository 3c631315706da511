// Text for a console window: Windows takes it as UTF-16, the program's lines are UTF-8 bytes.
#pragma once

#include <string>
#include <string_view>

namespace http {

// `bytes` read as UTF-8, in UTF-16 (a code point above U+FFFF as a surrogate pair). Whatever is
// not well-formed UTF-8 becomes U+FFFD, one for each maximal subpart of an ill-formed sequence
// (the longest prefix of a well-formed sequence, or else a single byte), as the Unicode Standard
// recommends (3.9, "U+FFFD Substitution of Maximal Subparts"): overlong forms, surrogates encoded
// in UTF-8, code points above U+10FFFF, stray continuation bytes and sequences cut short, at the
// end of the input too. Every other byte, control characters and NUL included, keeps its value.
std::u16string utf8_to_utf16(std::string_view bytes);

} // namespace http
