/*
 * Checks that appendJsonString writes a quoted JSON string. HTML-sensitive characters, control
 * characters and U+2028/U+2029 come out as escapes, and invalid UTF-8 becomes U+FFFD. Also checks
 * that JsonTable writes its keys in byte order, while a Record value keeps the order its writer
 * callback chose.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

namespace vellicord {
namespace {

// Wraps appendJsonString, which appends to its argument, so each case is compared against a fresh
// string.
std::string str(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonString, EscapesWhatThePageMustNotSeeRaw) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"é€😀", "\"é€😀\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                 // cut sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},       // one escape per bad byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\x80", R"("\ufffd\ufffd")"},       // overlong
      {"/\x7f", "\"/\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.out) << c.in;
}

TEST(JsonTable, WritesKeysInByteOrderAndReplacesRepeats) {
  JsonTable t;
  t.set("status", JsonTable{});
  t.set("ok", true);
  t.set("error", "x");
  // Uppercase "Z" sorts before every lowercase key in byte order, so it is written first.
  t.set("Z", int64_t{-5});
  // Setting "ok" a second time replaces the earlier true instead of adding a second key.
  t.set("ok", false);
  EXPECT_EQ(toJson(t), R"({"Z":-5,"error":"x","ok":false,"status":{}})");
  ASSERT_NE(t.find("error"), nullptr);
  EXPECT_EQ(*t.find("error")->asString(), "x");
  EXPECT_EQ(t.find("missing"), nullptr);
}

TEST(JsonTable, NestsTablesAndRecordsInTheirOwnOrder) {
  JsonTable inner;
  inner.set("b", 2);
  inner.set("a", 1);
  JsonTable t;
  t.set("server", JsonValue::Record([](JsonWriter& w) {
          w.beginObject().key("zeta").value("1").key("alpha").value(int64_t{2}).endObject();
        }));
  t.set("inner", std::move(inner));
  EXPECT_EQ(toJson(t), R"({"inner":{"a":1,"b":2},"server":{"zeta":"1","alpha":2}})");
}

}  // namespace
}  // namespace vellicord
