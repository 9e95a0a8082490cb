// The relay's API routes, called as the control server calls them.
#include <string>
#include <vector>

#include "control/http.h"
#include "relay/routes.h"
#include "relay_fixture.h"

namespace vellicord::relay {
namespace {

using Handler = control::Response (*)(const control::Request&, Proxy&);

// Builds a request with only a method and a body, which is all the handlers read here.
control::Request request(std::string method, std::string body = "") {
  control::Request r;
  r.method = std::move(method);
  r.body = std::move(body);
  return r;
}

const std::string idleStatus = R"({"lanPort":19132,"running":false,"sessions":0,"version":"1.1.0"})";

using RoutesTest = RelayTest;

TEST_F(RoutesTest, EachRouteTakesOnlyItsMethod) {
  struct Case {
    const char* name;
    Handler handler;
    const char* method;
    const char* error;
  };
  // Method names match case-sensitively: post is refused just like GET, and HEAD does not count as
  // GET.
  const std::vector<Case> cases = {
      {"start", handleStart, "GET", "POST required"},
      {"stop", handleStop, "GET", "POST required"},
      {"stop", handleStop, "post", "POST required"},
      {"status", handleStatus, "POST", "GET required"},
      {"status", handleStatus, "HEAD", "GET required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.method);
    auto w = c.handler(request(c.method, "{}"), *proxy_);
    EXPECT_EQ(w.status, 405);
    // Error bodies list error before ok and end with a newline.
    EXPECT_EQ(w.body, std::string(R"({"error":")") + c.error + R"(","ok":false})" + "\n");
  }
}

TEST_F(RoutesTest, StartRefusesBadRequestsWith400AndStaysIdle) {
  struct Case {
    std::string body, error;
  };
  // null is not a request object; port 0 is out of range even with a valid padded host; ::1 fails
  // resolution; an unknown member fails parsing. Only the start of each message is compared.
  const std::vector<Case> cases = {
      {"null", "enter a server address"},
      {R"({"host":" 127.0.0.1 ","port":0})", "port must be between 1 and 65535"},
      {R"({"host":"::1","port":19132})", "could not resolve server address: "},
      {R"({"host":"127.0.0.1","port":19132,"extra":1})", "invalid request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = handleStart(request("POST", c.body), *proxy_);
    EXPECT_EQ(w.status, 400);
    EXPECT_TRUE(w.body.starts_with(R"({"error":")" + c.error)) << w.body;
    EXPECT_FALSE(isRunning(*proxy_));
  }
}

TEST_F(RoutesTest, StartRunsTheTrimmedTargetAndRepliesWithServerAndStatus) {
  testing::StderrCapture log;
  std::string port = std::to_string(remote_.port());
  // Member names are matched regardless of case, as HOST and Port show, and the host is trimmed
  // before use.
  auto w = handleStart(
      request("POST", R"({"HOST":"  127.0.0.1 ","Port":)" + port + R"(,"motd":"Den","subMotd":"Kids"})"), *proxy_);
  ASSERT_EQ(w.status, 200) << w.body;
  std::string server = R"({"host":"127.0.0.1","port":)" + port +
                       R"(,"motd":"Fake Server","subMotd":"Fake Sub","protocol":"766","version":"1.21.50",)"
                       R"("players":"3","maxPlayers":"10","gameMode":"Survival"})";
  // The reply carries the probed server and the full running status, with the LAN name and
  // subtitle taken from the request.
  EXPECT_EQ(w.body, R"({"ok":true,"server":)" + server + R"(,"status":{"lanPort":19132,"motd":"Den","remote":"127.0.0.1:)" +
                        port + R"(","running":true,"server":)" + server +
                        R"(,"sessions":0,"subMotd":"Kids","version":"1.1.0"}})" + "\n");
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(log.text().find("-> 127.0.0.1:" + port + " (LAN name \"Den\")"), std::string::npos) << log.text();

  // A second start while running gets a 400 carrying the controller's refusal text.
  auto again = handleStart(request("POST", R"({"host":"127.0.0.1","port":)" + port + "}"), *proxy_);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":"a connection is already running; stop it first","ok":false})"
                        "\n");
}

TEST_F(RoutesTest, StopAcceptsAnyBodyAndStatusReportsTheState) {
  start();
  auto status = handleStatus(request("GET"), *proxy_);
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find(R"("running":true)"), std::string::npos) << status.body;

  // Stop ignores its body, even one that is not JSON or is empty. The second call, made while
  // already idle, still answers 200 with the idle status.
  for (const char* body : {"this is not JSON", ""}) {
    auto w = handleStop(request("POST", body), *proxy_);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, R"({"ok":true,"status":)" + idleStatus + "}\n");
  }
  // After Stop, the LAN port is free again.
  EXPECT_TRUE(testing::lanPortFree());
  EXPECT_EQ(handleStatus(request("GET"), *proxy_).body, R"({"ok":true,"status":)" + idleStatus + "}\n");
}

}  // namespace
}  // namespace vellicord::relay
