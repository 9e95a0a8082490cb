/*
 * Checks the reply helpers that API handlers build on: header storage on Response, the JSON
 * writers and the method guard. Header names match without regard to case, and setting a name
 * again replaces its value where it first stood. jsonResponse writes a compact body with keys
 * sorted and a trailing newline, and sets the JSON content type and no-store caching over any
 * earlier values. jsonError uses the same envelope and content type. requireMethod either leaves
 * the response untouched or fills in a 405 JSON error.
 */
#include "control/envelope.h"

#include <gtest/gtest.h>

namespace vellicord::control {
namespace {

TEST(ResponseHeaders, SetReplacesAnyCaseAndLookupIgnoresCase) {
  Response w;
  w.setHeader("Content-Type", "text/plain");
  w.setHeader("X-One", "1");
  w.setHeader("content-type", "text/html");
  ASSERT_EQ(w.headers.size(), 2u);
  EXPECT_EQ(w.headers[0].second, "text/html");  // replaced where it stood
  EXPECT_EQ(w.header("CONTENT-TYPE"), "text/html");
  EXPECT_EQ(w.header("x-one"), "1");
  EXPECT_EQ(w.header("Missing"), "");
}

TEST(JsonResponse, WritesCompactSortedBodyAndReplacesHeaders) {
  Response w;
  w.setHeader("Content-Type", "text/plain");
  w.setHeader("Cache-Control", "max-age=60");

  JsonTable status;
  status.set("running", false);
  status.set("lanPort", 19132);
  JsonTable reply;
  reply.set("status", status);
  reply.set("ok", true);
  jsonResponse(w, 200, reply);

  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"ok\":true,\"status\":{\"lanPort\":19132,\"running\":false}}\n");
  EXPECT_EQ(w.headers.size(), 2u);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.header("Cache-Control"), "no-store");
}

TEST(JsonError, PutsErrorBeforeOkAndEscapesHtml) {
  Response w;
  jsonError(w, 502, "server <b> & \"friends\"");
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "{\"error\":\"server \\u003cb\\u003e \\u0026 \\\"friends\\\"\",\"ok\":false}\n");
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
}

TEST(RequireMethod, ComparesExactlyAndRefusesWith405) {
  struct Case {
    std::string sent;
    std::string_view wanted;
    bool ok;
  } cases[] = {
      {"GET", "GET", true},     {"POST", "POST", true},  {"HEAD", "GET", false},
      {"get", "GET", false},    {"POST", "GET", false},  {"GET", "POST", false},
      {"post", "POST", false},  {"", "POST", false},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.sent;
    r.body = "{not even json";
    Response w;
    // The body is not JSON, yet the method alone decides the outcome.
    EXPECT_EQ(requireMethod(w, r, c.wanted), c.ok) << c.sent;
    if (c.ok) {
      EXPECT_TRUE(w.headers.empty());
      EXPECT_EQ(w.body, "");
      continue;
    }
    EXPECT_EQ(w.status, 405) << c.sent;
    EXPECT_EQ(w.body, "{\"error\":\"" + std::string(c.wanted) + " required\",\"ok\":false}\n");
    EXPECT_EQ(w.header("Allow"), "");
  }
}

}  // namespace
}  // namespace vellicord::control
