/*
 * Runs tables of texts through the address and host:port functions, accepted and refused forms
 * side by side. Accepted addresses are also written out and read again, to show that the text form
 * loses nothing.
 */
#include "internal/netaddr/ip.h"

#include <gtest/gtest.h>

namespace scanlume::netaddr {
namespace {

TEST(IP, ReadsAndWritesLiterals) {
  struct Case {
    std::string_view text;
    std::optional<std::string> written;  // none: no IP literal
    bool v4;
    bool loopback;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20", true, false},
      {"::ffff:192.168.1.20", "192.168.1.20", true, false},
      {"127.3.2.1", "127.3.2.1", true, true},
      {"::1", "::1", false, true},
      {"FE80:0:0::1", "fe80::1", false, false},
      {"::", "::", false, false},
      {"[::1]", std::nullopt, false, false},
      {"fe80::1%eth0", std::nullopt, false, false},
      {"192.168.1", std::nullopt, false, false},
      {"localhost", std::nullopt, false, false},
      {"", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    const auto ip = parseIP(c.text);
    ASSERT_EQ(ip.has_value(), c.written.has_value()) << c.text;
    // For refused texts the v4 and loopback columns mean nothing, so the row ends here.
    if (!ip) continue;
    EXPECT_EQ(formatIP(*ip), *c.written) << c.text;
    EXPECT_EQ(isV4(*ip), c.v4) << c.text;
    EXPECT_EQ(isLoopback(*ip), c.loopback) << c.text;
    // Compares the bytes after a round trip, which also covers the mapped spelling that is written
    // back as plain IPv4.
    EXPECT_EQ(parseIP(formatIP(*ip)), ip) << c.text;
  }
}

TEST(HostPort, SplitsAndJoins) {
  struct Case {
    std::string_view address;
    std::optional<std::string_view> host;
  } cases[] = {
      {"192.168.1.20:40000", "192.168.1.20"},
      {"[::1]:50123", "::1"},
      {"host:", "host"},
      {":8096", ""},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1:80", std::nullopt},
      {"a:[1]", std::nullopt},
      {"host", std::nullopt},
  };
  // "host:" and ":8096" do split, with an empty port and an empty host; an empty host is a result,
  // not a refusal.
  for (const Case& c : cases) EXPECT_EQ(splitHostPort(c.address), c.host) << c.address;

  EXPECT_EQ(joinHostPort("db.local", "5432"), "db.local:5432");
  EXPECT_EQ(joinHostPort("::1", "6543"), "[::1]:6543");
  // The host is a view into the temporary joined string, which lives until the comparison is done.
  EXPECT_EQ(splitHostPort(joinHostPort("fe80::1", "1")), "fe80::1");
}

}  // namespace
}  // namespace scanlume::netaddr
