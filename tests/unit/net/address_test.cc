/*
 * Checks resolveUdp4 on inputs ranging from valid host:port pairs to IPv6, portless and
 * unresolvable ones, and checks that joinHostPort brackets hosts containing a colon. Successful
 * results are compared as endpoint text, and failures by a fragment of the error text.
 */
#include "net/address.h"

#include <gtest/gtest.h>

namespace vellicord::net {
namespace {

TEST(ResolveUdp4, AcceptsIpv4OnlyAndSaysWhy) {
  struct Case {
    std::string_view in;
    std::string_view want;  // endpoint text, or a part of the error text
    bool ok;
  } cases[] = {
      {"127.0.0.1:19132", "127.0.0.1:19132", true},
      {"localhost:5", "127.0.0.1:5", true},
      {"[::ffff:10.1.2.3]:7", "10.1.2.3:7", true},
      {"[::1]:19132", "::1 is not an IPv4 address", false},
      {"[play.example:19132]:19132", "no IPv4 address found for play.example:19132", false},
      {"127.0.0.1", "address 127.0.0.1: missing port", false},
      {"127.0.0.1:99999", "address 99999: invalid port", false},
      {"no-such-host.invalid:1", "no-such-host.invalid", false},  // no DNS in the test's namespace
  };
  // IPv4-mapped IPv6 is accepted and printed as plain IPv4. ::1 is refused by name. A port above
  // 65535 is refused with the port quoted.
  for (const auto& c : cases) {
    auto r = resolveUdp4(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->toString(), c.want);
    } else {
      // Failures are matched by substring, so wording around the fragment may change.
      EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    }
  }
}

// Any colon in the host, even inside a name such as "host:1", triggers the brackets.
TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(joinHostPort("example.org", 19132), "example.org:19132");
  EXPECT_EQ(joinHostPort("::1", 5), "[::1]:5");
  EXPECT_EQ(joinHostPort("host:1", 2), "[host:1]:2");
}

}  // namespace
}  // namespace vellicord::net
