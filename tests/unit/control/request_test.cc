/*
 * Drives decodeJSON and validateTarget through table-driven cases. The decode helper wraps each
 * body in a POST request, binds one text member and one integer member, and on failure pulls the
 * error text back out of the JSON envelope, so cases compare plain strings. The tables pin the
 * texts for syntax faults, wrong member types, unknown or repeated keys, out-of-range integers and
 * trailing data. They also check that a failed decode leaves the bound members as they were.
 * Further tests cover key case folding, UTF-8 repair, the body size limit and randomly corrupted
 * bodies.
 */
#include "control/request.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vellicord::control {
namespace {

// What decodeJSON made of one body: the members it filled, or the text of
// its 400 reply.
struct Decoded {
  bool ok = false;
  // Start values decodeJSON must keep on failure and for null or absent keys; a case expecting
  // them shows nothing was written.
  std::string host = "unchanged";
  int64_t port = -7;
  std::string error;  // "error" of the reply, when it failed
  Response reply;
};

// decodeJSON gets pointers into d, so it writes host and port straight into the result; tooLarge
// marks that the client sent more than the body holds.
Decoded decode(std::string body, bool tooLarge = false) {
  Request r;
  r.method = "POST";
  r.body = std::move(body);
  r.bodyTooLarge = tooLarge;
  Decoded d;
  d.ok = decodeJSON(d.reply, r, {{"host", &d.host}, {"port", &d.port}});
  if (!d.ok) {
    // The envelope is {"error":"...","ok":false}; the texts here hold no
    // characters that the writer escapes, except the quotes checked below.
    const std::string& b = d.reply.body;
    // Strips the fixed prefix and suffix: the body {"error":"bad","ok":false} followed by a
    // newline yields bad. Any other shape is reported as unexpected reply, so the comparison fails
    // showing the whole body.
    std::string head = "{\"error\":\"", tail = "\",\"ok\":false}\n";
    if (b.starts_with(head) && b.ends_with(tail)) {
      d.error = b.substr(head.size(), b.size() - head.size() - tail.size());
      // Unescapes each quote, so expected texts can name fields with plain quotes.
      for (size_t i; (i = d.error.find("\\\"")) != std::string::npos;) d.error.replace(i, 2, "\"");
    } else {
      d.error = "unexpected reply: " + b;
    }
  }
  return d;
}

// Used when something other than blanks follows the first value; unlike the other failure texts it
// has no invalid request: prefix.
constexpr std::string_view oneObject = "request must contain one JSON object";

TEST(DecodeJSON, ReadsOneObjectByTheReaderRules) {
  // An empty error means success, with host and port then expected to equal the case's values,
  // which default to the start values of Decoded.
  struct Case {
    std::string body;
    std::string error;  // empty: success with host and port below
    std::string host = "unchanged";
    int64_t port = -7;
  } cases[] = {
      // End of input and null.
      {"", "invalid request: EOF"},
      {" \r\n\t ", "invalid request: EOF"},
      {"null", ""},
      {" null \n", ""},
      {R"({"host":null,"port":null})", ""},
      {R"({})", ""},
      // Key matching and repeats.
      {R"({"host":"a","port":19132})", "", "a", 19132},
      {R"({"HOST":"a","Port":5})", "", "a", 5},
      {R"({"ho\u0073t":"esc"})", "", "esc"},
      {"{\"ho\xC5\xBFt\":\"long s\"}", "", "long s"},  // U+017F folds to s
      {R"({"host":"a","port":1,"host":"b"})", "", "b", 1},
      {R"({"port":5,"port":null})", "", "unchanged", 5},
      {R"({"x":1})", R"(invalid request: unknown field "x")"},
      {R"({"hostname":"a"})", R"(invalid request: unknown field "hostname")"},
      // Types and ranges of the integer member.
      {R"({"port":-9223372036854775808})", "", "unchanged", INT64_MIN},
      {R"({"port":-0})", "", "unchanged", 0},
      {R"({"port":1.5})", R"(invalid request: field "port" must be a whole number, not a number with a fraction or exponent)"},
      {R"({"port":1e3})", R"(invalid request: field "port" must be a whole number, not a number with a fraction or exponent)"},
      {R"({"port":1.0})", R"(invalid request: field "port" must be a whole number, not a number with a fraction or exponent)"},
      {R"({"port":"5"})", R"(invalid request: field "port" must be a whole number, not text)"},
      {R"({"port":9223372036854775808})", R"(invalid request: field "port" is too large a number)"},
      {R"({"port":-9223372036854775809})", R"(invalid request: field "port" is too large a number)"},
      {R"({"port":123456789012345678901234567890})", R"(invalid request: field "port" is too large a number)"},
      {R"({"port":true})", R"(invalid request: field "port" must be a whole number, not true or false)"},
      {R"({"port":[5]})", R"(invalid request: field "port" must be a whole number, not an array)"},
      // Types of the text member.
      {R"({"host":5})", R"(invalid request: field "host" must be text, not a number)"},
      {R"({"host":1.5})", R"(invalid request: field "host" must be text, not a number with a fraction or exponent)"},
      {R"({"host":{"a":"b"}})", R"(invalid request: field "host" must be text, not an object)"},
      {R"({"host":false})", R"(invalid request: field "host" must be text, not true or false)"},
      // The first fault in the body decides; a syntax fault anywhere wins.
      {R"({"x":1,"port":"a"})", R"(invalid request: unknown field "x")"},
      {R"({"port":"a","x":1})", R"(invalid request: field "port" must be a whole number, not text)"},
      {R"({"x":1,)", "invalid request: unexpected end of JSON input"},
      {R"({"x":1,})", "invalid request: malformed JSON"},
      // Not an object.
      {"[]", "invalid request: the request must be a JSON object"},
      {"5", "invalid request: the request must be a JSON object"},
      {R"("host")", "invalid request: the request must be a JSON object"},
      {"true", "invalid request: the request must be a JSON object"},
      // Syntax.
      {R"({"host":"a")", "invalid request: unexpected end of JSON input"},
      {"nul", "invalid request: unexpected end of JSON input"},
      {"-", "invalid request: unexpected end of JSON input"},
      {R"({"port":01})", "invalid request: malformed JSON"},
      {R"({'host':'a'})", "invalid request: malformed JSON"},
      {"{\"host\":\"a\tb\"}", "invalid request: malformed JSON"},
      {R"({"host":"\x"})", "invalid request: malformed JSON"},
      {R"({"host":"\ud800"})", "invalid request: malformed JSON"},  // lone surrogates are refused
      {"[" + std::string(10001, '[') + "]", "invalid request: JSON nested too deeply"},
      {"nullx", R"(invalid request: invalid character "x" after top-level value)"},
      {"5{}", R"(invalid request: invalid character "{" after top-level value)"},
      // What follows the first value.
      {"{\"host\":\"a\"} \n \r\n\t", "", "a"},
      {"{}{}", std::string(oneObject)},
      {"{} {}", std::string(oneObject)},
      {"{}x", std::string(oneObject)},
      {"null null", std::string(oneObject)},
      {R"({"x":1} {})", R"(invalid request: unknown field "x")"},
  };
  for (const auto& c : cases) {
    Decoded d = decode(c.body);
    EXPECT_EQ(d.error, c.error) << c.body;
    EXPECT_EQ(d.ok, c.error.empty()) << c.body;
    if (d.ok) {
      EXPECT_EQ(d.host, c.host) << c.body;
      EXPECT_EQ(d.port, c.port) << c.body;
      EXPECT_EQ(d.reply.body, "") << c.body;
    } else {
      EXPECT_EQ(d.reply.status, 400) << c.body;
      EXPECT_EQ(d.reply.header("Content-Type"), "application/json; charset=utf-8");
      // Members are written only once the whole body has passed: for the body {"host":"a" the host
      // stays unchanged, although its value was read before the input ran out.
      EXPECT_EQ(d.host, "unchanged") << "a failed body must leave members alone: " << c.body;
      EXPECT_EQ(d.port, -7) << c.body;
    }
  }
}

// With both spellings bound, each key goes to the member whose name matches it exactly, whatever
// its order in the body.
TEST(DecodeJSON, PrefersExactKeyOverCaseInsensitiveMatch) {
  std::string lower, upper;
  auto run = [&](std::string body) {
    lower = upper = "";
    Request r;
    r.body = std::move(body);
    Response w;
    EXPECT_TRUE(decodeJSON(w, r, {{"name", &lower}, {"Name", &upper}})) << w.body;
  };
  run(R"({"Name":"B","name":"a"})");
  EXPECT_EQ(lower, "a");
  EXPECT_EQ(upper, "B");
  run(R"({"NAME":"c"})");  // no exact match: the first member that folds equal
  EXPECT_EQ(lower, "c");
  EXPECT_EQ(upper, "");
}

TEST(DecodeJSON, ReplacesInvalidUtf8InTextWithReplacementCharacter) {
  Decoded d = decode("{\"host\":\"a\xFF\xC3\"}");
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.host, "a\xEF\xBF\xBD\xEF\xBF\xBD");
  d = decode("{\"host\":\"caf\xC3\xA9 \\u00e9 \\ud83d\\ude00\"}");
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.host, "caf\xC3\xA9 \xC3\xA9 \xF0\x9F\x98\x80");
}

// The body holds bodyLimit bytes at most; tooLarge says the client sent more.
TEST(DecodeJSON, NeverSucceedsPastTheBodyLimit) {
  const std::string obj = R"({"host":"a"})";
  // Pads head with spaces to total bytes, so each body is exactly bodyLimit long, as the loop
  // asserts.
  auto padded = [](std::string head, size_t total) { return head + std::string(total - head.size(), ' '); };
  // With tooLarge set, a complete first value fails with the one-object text, since more bytes
  // followed; a value still open or ending right at the cut, or a body of blanks only, fails as
  // too large; a syntax fault before the cut is reported as malformed.
  struct Case {
    std::string name;
    std::string body;
    bool tooLarge;
    std::string error;
  } cases[] = {
      {"object then blanks to the limit", padded(obj, bodyLimit), false, ""},
      {"object then blanks past the limit", padded(obj, bodyLimit), true, std::string(oneObject)},
      {"object ending at the limit", std::string(bodyLimit - obj.size(), ' ') + obj, true, std::string(oneObject)},
      {"blanks past the limit", std::string(bodyLimit, ' '), true, "invalid request: request body too large"},
      {"string running past the limit", padded("{\"host\":\"", bodyLimit), true,
       "invalid request: request body too large"},
      {"null at the limit", std::string(bodyLimit - 4, ' ') + "null", true, "invalid request: request body too large"},
      {"null then blanks past the limit", padded("null", bodyLimit), true, std::string(oneObject)},
      {"syntax fault before the limit", padded("{\"host\" \"a\"", bodyLimit), true, "invalid request: malformed JSON"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.body.size(), bodyLimit) << c.name;
    Decoded d = decode(c.body, c.tooLarge);
    EXPECT_EQ(d.error, c.error) << c.name;
  }
}

// Whatever the bytes, decodeJSON answers: success, or a 400 envelope with
// one of its own texts.
TEST(DecodeJSON, SurvivesArbitraryBytes) {
  const std::string seeds[] = {
      R"( {"host" : "play.example\u00e9\n", "PORT": -19132, "x": [1, {"y": [true, null]}], "z": 1e-3 } )",
      R"([[[[{"a":"\ud83d\ude00"}]]]] "tail" 01 -0.5e+7 nul tru)",
  };
  // A failure must be a 400 whose text decodeJSON itself writes, recognised by the invalid
  // request: prefix or the one-object text.
  auto check = [](const std::string& body, bool tooLarge) {
    Decoded d = decode(body, tooLarge);
    if (d.ok) return;
    ASSERT_EQ(d.reply.status, 400) << body;
    ASSERT_TRUE(d.error.starts_with("invalid request: ") || d.error == oneObject) << d.error;
  };
  for (const auto& seed : seeds) {
    for (size_t n = 0; n <= seed.size(); ++n) {
      check(seed.substr(0, n), false);
      check(seed.substr(0, n), true);
    }
  }
  // The fixed seed makes any failing body reproducible; each round overwrites four random
  // positions with random bytes, and every third round marks the body too large.
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string body = seeds[round % 2];
    for (int k = 0; k < 4; ++k) body[rng() % body.size()] = static_cast<char>(rng() % 256);
    check(body, round % 3 == 0);
  }
  // Half the limit in opening brackets and half in closing ones makes a body of exactly bodyLimit
  // bytes; the second call leaves the brackets unclosed inside an object.
  std::string deep(bodyLimit / 2, '[');  // far deeper than any nesting limit
  check(deep + std::string(bodyLimit / 2, ']'), false);
  check("{\"x\":" + deep, false);
}

TEST(ValidateTarget, FirstFailingCheckDecides) {
  constexpr std::string_view address = "enter a server address";
  constexpr std::string_view url = "enter only the server hostname/IP, not a URL";
  constexpr std::string_view port = "port must be between 1 and 65535";
  struct Case {
    std::string host;
    int64_t port;
    std::string_view error;  // empty: passes
  } cases[] = {
      {"", 19132, address},
      {" \t\n ", 19132, address},
      {"   ", 0, address},
      {"\xC2\xA0\xE3\x80\x80", 19132, address},  // Unicode blanks only
      {"x://y", 19132, url},
      {"a/b", 19132, url},
      {"a?b", 19132, url},
      {"a#b", 19132, url},
      {"http://play.example", 99999, url},
      {" a/b ", -1, url},
      {"play.example", 0, port},
      {"play.example", 65536, port},
      {"play.example", -1, port},
      {"play.example", INT64_MIN, port},
      {"play.example", 1, ""},
      {"play.example", 65535, ""},
      {" play.example ", 19132, ""},
      {"play.example:19132", 19132, ""},
      {"::1", 19132, ""},
      {"my server", 19132, ""},
  };
  for (const auto& c : cases) {
    auto err = validateTarget(c.host, c.port);
    if (c.error.empty()) {
      // The streamed message, which dereferences err, is only built when the expectation fails,
      // that is when err holds a value.
      EXPECT_FALSE(err) << c.host << " " << c.port << ": " << err->text();
    } else {
      ASSERT_TRUE(err) << c.host << " " << c.port;
      EXPECT_EQ(err->text(), c.error) << c.host << " " << c.port;
    }
  }
}

}  // namespace
}  // namespace vellicord::control
