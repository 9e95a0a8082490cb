// Small text helpers shared by several modules.
#pragma once

#include <string_view>

namespace vellicord {

// `text` without leading and trailing Unicode white space (ASCII blanks and
// controls \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Invalid UTF-8 is never white space.
std::string_view trimSpace(std::string_view text);

}  // namespace vellicord
