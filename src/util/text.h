// Small text helpers shared by several modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellicord {

// Decodes the UTF-8 sequence that starts at s[i]: returns its length (1 to 4)
// and sets `cp` to its code point, or returns 0 when the byte there does not
// start a valid sequence (cut short, overlong, a surrogate, past U+10FFFF).
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp);

// `text` without leading and trailing Unicode white space (ASCII blanks and
// controls \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Invalid UTF-8 is never white space.
std::string_view trimSpace(std::string_view text);

// True when a and b are equal with ASCII letters compared without regard to
// case: enough for HTTP header names and host names.
bool equalFoldAscii(std::string_view a, std::string_view b);

// `text` with its first letter in lower case, as our messages begin; used
// for texts the system supplies (strerror, gai_strerror).
std::string lowerFirst(std::string text);

}  // namespace vellicord
