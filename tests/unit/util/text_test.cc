/*
 * Checks trimSpace and quoted. trimSpace strips Unicode white space such as U+00A0, U+3000 and
 * U+0085, but only at the ends, and leaves invalid or cut UTF-8 in place. quoted escapes quotes,
 * backslashes, control characters and invalid bytes.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include "util/log.h"

namespace vellicord {
namespace {

TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000x\u2003\u2028", "x"},
      {"\u0085y\u0085", "y"},
      {"\xffz ", "\xffz"},      // invalid bytes are not white space
      {" \xe2\x80", "\xe2\x80"},  // a cut sequence is kept
      {"é ", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(Quoted, EscapesLikeALogReaderExpects) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"My SMP", R"("My SMP")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {"\x01", R"("\x01")"},
      {"\xff", R"("\xff")"},
      {"Überwelt ☃", "\"Überwelt ☃\""},
  };
  // Valid multibyte text such as Ü and ☃ passes through unescaped, while invalid bytes and control
  // characters become \x escapes.
  for (const auto& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vellicord
