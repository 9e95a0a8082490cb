/*
 * Runs probeRemote against a UDP server on loopback, then drives handleProbe with hand-built
 * requests. FakeServer reads a single datagram on its own thread, publishes it through a promise
 * for later inspection, and answers only when its reply function returns a value. Failures are
 * checked by both text and cause: refusals from parsePong carry no cause, while timeouts, refused
 * ports and unresolvable hosts wrap a cause whose text ends the message. The handleProbe cases pin
 * each input or remote failure to an HTTP status and a JSON body ending in a newline.
 */
#include "discovery/probe.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "discovery/packets.h"
#include "net/udp_socket.h"

namespace vellicord::discovery {
namespace {

using namespace std::chrono_literals;

// A Bedrock server stand-in on 127.0.0.1 at a port the system picks. It
// reads one datagram, hands it over through `received`, and answers with
// whatever `reply` makes of it (nothing for std::nullopt).
class FakeServer {
 public:
  using Reply = std::function<std::optional<std::string>(std::string_view ping)>;

  // Binding to port 0 lets the system choose a free port, and the result is dereferenced on the
  // assumption that the bind succeeded.
  explicit FakeServer(Reply reply) : sock_(*net::UdpSocket::bind(*net::resolveUdp4("127.0.0.1:0"))) {
    sock_.setReadTimeout(5s);  // a test that never pings still ends
    thread_ = std::jthread([this, reply = std::move(reply)] {
      std::array<std::byte, 2048> buf{};
      net::Endpoint from;
      auto n = sock_.receiveFrom(buf, from);
      if (!n) {
        // On a timeout or shutdown the promise still gets "", so received() cannot block forever.
        received_.set_value("");
        return;
      }
      std::string ping(reinterpret_cast<const char*>(buf.data()), *n);
      received_.set_value(ping);
      // The send result is ignored. The answer goes back to whichever endpoint the datagram came
      // from.
      if (auto answer = reply(ping)) (void)sock_.sendTo(net::asBytes(*answer), from);
    });
  }
  ~FakeServer() { sock_.shutdown(); }  // wakes the reader; thread_ joins before sock_ goes

  int64_t port() const { return sock_.localEndpoint().port; }
  // Each call asks the promise for a new future, which std::promise allows only once, so
  // received() may be called a single time.
  std::string received() { return received_.get_future().get(); }

 private:
  net::UdpSocket sock_;
  std::promise<std::string> received_;
  // Declared last so it is destroyed first: its join happens after the destructor's shutdown but
  // before received_ and sock_ go away.
  std::jthread thread_;
};

std::string u64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xFF);
  return out;
}

// A well-formed pong answering `ping` with `description`.
std::string pongFor(std::string_view ping, std::string_view description, uint64_t guid = 77) {
  std::string p;
  p += '\x1C';
  // The time bytes of the pong echo bytes 1 to 8 of the ping. The char conversions keep only the
  // low 8 bits of each length byte.
  p += ping.substr(1, 8);
  p += u64(guid);
  p += raknetMagic;
  p += static_cast<char>(description.size() >> 8);
  p += static_cast<char>(description.size() & 0xFF);
  p += description;
  return p;
}

const std::string nineFields = "MCPE;My SMP;766;1.21.50;3;10;123;Sub;Survival";

TEST(ProbeRemote, DecodesTheServersPong) {
  FakeServer server([](std::string_view ping) { return pongFor(ping, nineFields, 0x8000000000000001); });
  auto info = probeRemote("127.0.0.1", server.port(), probeTimeLimit);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Host, "127.0.0.1");
  EXPECT_EQ(info->Port, server.port());
  EXPECT_EQ(info->MOTD, "My SMP");
  EXPECT_EQ(info->SubMOTD, "Sub");
  EXPECT_EQ(info->Version, "1.21.50");
  EXPECT_EQ(info->Players, "3");
  EXPECT_EQ(info->MaxPlayers, "10");
  EXPECT_EQ(info->GameMode, "Survival");
  EXPECT_EQ(info->ServerGUID, 0x8000000000000001u);
  EXPECT_EQ(info->Fields.size(), 12u);

  std::string ping = server.received();
  // pingSize is compared directly, so probeRemote must send a full ping, not a shortened one.
  EXPECT_EQ(ping.size(), pingSize);
  EXPECT_TRUE(isDiscoveryPing(ping));
}

TEST(ProbeRemote, PassesParsePongsRefusalOnUnchanged) {
  // 35 + 4,061 bytes fit the receive buffer exactly; one byte more is cut off
  // and the declared length then runs past the end.
  const std::string head = "MCPE;A;1;2;3;";
  const std::string longest = head + std::string(4061 - head.size(), 'd');
  struct Case {
    const char* what;
    std::function<std::string(std::string_view)> reply;
    std::string error;  // empty: the probe succeeds
  } cases[] = {
      {"not a pong", [](std::string_view) { return std::string("hello"); },
       "remote did not return a Bedrock/RakNet pong"},
      {"wrong magic",
       [](std::string_view ping) {
         std::string p = pongFor(ping, nineFields);
         // Byte 20 lies inside the magic, which occupies bytes 17 to 32.
         p[20] = 'X';
         return p;
       },
       "remote returned an invalid RakNet pong"},
      {"not Bedrock", [](std::string_view ping) { return pongFor(ping, "MCEE;A;1;2;3;4"); },
       "remote replied, but it does not look like a Minecraft Bedrock server"},
      {"4,096-byte pong", [&](std::string_view ping) { return pongFor(ping, longest); }, ""},
      {"4,097-byte pong", [&](std::string_view ping) { return pongFor(ping, longest + "d"); },
       "remote pong contains an invalid server description"},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, because a FakeServer answers only one datagram.
    FakeServer server([&](std::string_view ping) { return std::optional(c.reply(ping)); });
    auto info = probeRemote("127.0.0.1", server.port(), probeTimeLimit);
    if (c.error.empty()) {
      EXPECT_TRUE(info) << c.what << ": " << info.error().text();
      continue;
    }
    ASSERT_FALSE(info) << c.what;
    EXPECT_EQ(info.error().text(), c.error) << c.what;
    // A null cause shows that parsePong's error reaches the caller unwrapped.
    EXPECT_EQ(info.error().cause(), nullptr) << c.what;
  }
}

TEST(ProbeRemote, ASilentServerTimesOutWithinTheLimit) {
  FakeServer server([](std::string_view) { return std::nullopt; });
  auto start = std::chrono::steady_clock::now();
  auto info = probeRemote("127.0.0.1", server.port(), 200ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(info);
  const std::string prefix = "server did not answer Bedrock ping: ";
  // The fake server stays silent, so the 200ms limit has to expire. The 150ms lower bound leaves
  // slack for timer rounding.
  EXPECT_EQ(info.error().text().substr(0, prefix.size()), prefix) << info.error().text();
  ASSERT_NE(info.error().cause(), nullptr);
  EXPECT_TRUE(info.error().cause()->isTimeout());
  // The outer text is the prefix followed by exactly the cause's text.
  EXPECT_EQ(info.error().text(), prefix + info.error().cause()->text());
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);
}

TEST(ProbeRemote, ARefusedPingIsReportedAsNoAnswer) {
  // A port nobody listens on: the network reports the refusal to the read.
  int64_t closedPort;
  {
    FakeServer gone([](std::string_view) { return std::nullopt; });
    closedPort = gone.port();
  }
  // Because this error is not a timeout, the refusal must be reported well before the 1 s limit
  // would run out.
  auto info = probeRemote("127.0.0.1", closedPort, 1s);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text().rfind("server did not answer Bedrock ping: ", 0), 0u) << info.error().text();
  ASSERT_NE(info.error().cause(), nullptr);
  EXPECT_FALSE(info.error().cause()->isTimeout()) << info.error().text();
}

TEST(ProbeRemote, HostsThatAreNoIPv4AddressDoNotResolve) {
  // IPv6 literals and hosts that carry their own port are refused at resolution, before any ping
  // is sent.
  for (std::string_view host : {"::1", "localhost:19132", "127.0.0.1:19132", "[::1]"}) {
    auto info = probeRemote(host, 19132, probeTimeLimit);
    ASSERT_FALSE(info) << host;
    const std::string prefix = "could not resolve server address: ";
    EXPECT_EQ(info.error().text().substr(0, prefix.size()), prefix) << info.error().text();
    ASSERT_NE(info.error().cause(), nullptr) << host;
    EXPECT_EQ(info.error().text(), prefix + info.error().cause()->text());
  }
}

// Only method, path and body are set. The handler must not depend on the other request fields.
control::Request post(std::string body) {
  control::Request r;
  r.method = "POST";
  r.path = "/api/probe";
  r.body = std::move(body);
  return r;
}

TEST(HandleProbe, AnswersASuccessWithTheServerRecord) {
  FakeServer server([](std::string_view ping) { return pongFor(ping, nineFields + ";1;19132;19133"); });
  std::string port = std::to_string(server.port());
  // Blanks around the host are trimmed before probing, and the record's host in the reply is the
  // trimmed text.
  auto w = handleProbe(post(R"({"host":"  127.0.0.1 ","port":)" + port + "}"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"ok":true,"server":{"host":"127.0.0.1","port":)" + port +
                        R"(,"motd":"My SMP","subMotd":"Sub","protocol":"766","version":"1.21.50",)"
                        R"("players":"3","maxPlayers":"10","gameMode":"Survival"}})"
                        "\n");
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
}

// The failure envelope as the page receives it.
std::string errorBody(std::string_view text) {
  JsonTable t;
  t.set("ok", false);
  t.set("error", std::string(text));
  return toJson(t) + "\n";
}

// Statuses fall into three groups. 405 is for a method other than POST, 400 for bodies or values
// that are rejected before any network use, and 502 for resolution failures or a bad answer from
// the remote.
TEST(HandleProbe, AnswersEachFailureWithItsStatusAndText) {
  FakeServer server([](std::string_view) { return std::optional<std::string>("not a pong"); });
  std::string port = std::to_string(server.port());
  control::Request get = post("");
  get.method = "GET";
  struct Case {
    const char* what;
    control::Request request;
    int status;
    std::string body;  // the whole body, or its start when it ends in ": "
  } cases[] = {
      {"GET", get, 405, errorBody("POST required")},
      {"unreadable body", post("{"), 400, R"({"error":"invalid request: )"},
      {"unknown member", post(R"({"host":"a","port":1,"extra":1})"), 400, R"({"error":"invalid request: )"},
      {"null body", post("null"), 400, errorBody("enter a server address")},
      {"blank host", post(R"({"host":" \t ","port":19132})"), 400, errorBody("enter a server address")},
      {"URL", post(R"({"host":"http://a.example","port":19132})"), 400,
       errorBody("enter only the server hostname/IP, not a URL")},
      {"port 65536", post(R"({"host":"a.example","port":65536})"), 400, errorBody("port must be between 1 and 65535")},
      {"IPv6 literal", post(R"({"host":"::1","port":19132})"), 502, R"({"error":"could not resolve server address: )"},
      {"host with its port", post(R"({"host":"localhost:19132","port":19132})"), 502,
       R"({"error":"could not resolve server address: )"},
      {"not a pong", post(R"({"host":"127.0.0.1","port":)" + port + "}"), 502,
       errorBody("remote did not return a Bedrock/RakNet pong")},
  };
  for (const auto& c : cases) {
    auto w = handleProbe(c.request);
    EXPECT_EQ(w.status, c.status) << c.what << ": " << w.body;
    // Bodies whose error text includes parser or resolver detail are checked by their start, and
    // the rest only by the closing "ok":false member and newline.
    if (c.body.ends_with(": ")) {
      EXPECT_EQ(w.body.substr(0, c.body.size()), c.body) << c.what;
      EXPECT_TRUE(w.body.ends_with(R"(","ok":false})" "\n")) << c.what << ": " << w.body;
    } else {
      EXPECT_EQ(w.body, c.body) << c.what;
    }
  }
}

}  // namespace
}  // namespace vellicord::discovery
