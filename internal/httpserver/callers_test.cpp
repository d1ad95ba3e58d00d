/*
 * Checks the caller tests against tables of accepted and refused addresses, hosts and origins. The
 * helper builds a request from a remote address and headers without opening a connection, so the
 * request-level guards run on plain values. Each table loop prints the failing entry, which keeps
 * one test per function readable.
 */
#include "internal/httpserver/callers.h"

#include <gtest/gtest.h>

namespace scanlume::httpserver {
namespace {

// Headers go in through add, so a case could repeat a name and keep both fields.
Request from(std::string remote, std::initializer_list<Headers::Field> headers = {}) {
  Request request("GET", "/api/runtime/status");
  request.remoteAddress = std::move(remote);
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  return request;
}

TEST(Callers, ClientIPComesFromTheConnectionOnly) {
  EXPECT_EQ(clientIP(from("[::1]:50123")), "::1");
  // The forwarding header names another address on purpose; the result must still be the
  // connection's.
  EXPECT_EQ(clientIP(from("192.168.1.20:40000", {{"X-Forwarded-For", "10.0.0.1"}})),
            "192.168.1.20");
  // Nothing here splits into host and port, so the trimmed text comes back.
  EXPECT_EQ(clientIP(from("  weird  ")), "weird");
  // A bare IPv6 address must not lose its last group as if that were a port.
  EXPECT_EQ(clientIP(from("::1")), "::1");
}

TEST(Callers, LoopbackAddresses) {
  for (std::string_view yes :
       {"127.0.0.1:1", "127.8.9.10:2", "[::1]:3", "::1", "[::ffff:127.0.0.1]:4"}) {
    EXPECT_TRUE(isLoopbackAddress(yes)) << yes;
  }
  for (std::string_view no : {"192.168.1.20:1", "[::2]:1", "localhost:1", "", "0.0.0.0:1"}) {
    EXPECT_FALSE(isLoopbackAddress(no)) << no;
  }
}

TEST(Callers, LoopbackHostNames) {
  for (std::string_view yes : {"127.0.0.1:8097", "localhost:8097", "LOCALHOST", "[::1]:8097",
                               " 127.2.3.4 ", "[::1]", "::1", "[localhost]"}) {
    EXPECT_TRUE(isLoopbackHost(yes)) << yes;
  }
  for (std::string_view no :
       {"192.168.1.5:8097", "", "localhost.example:80", "example.com", "0.0.0.0:8097",
        "127.0.0.1.nip.io", "127.0.0.1x", "[::1].evil", "127.0.0.1:80@evil.example",
        "127.0.0.1:abc", "localhost:8097.evil.example", "127.0.0.1:", "[::1]:80x"}) {
    EXPECT_FALSE(isLoopbackHost(no)) << no;
  }
}

TEST(Callers, OriginsAreTakenApartOnlyAsABrowserWritesThem) {
  struct Case {
    std::string_view origin;
    // No value means that splitOrigin must refuse the text.
    std::optional<Origin> parts;
  } cases[] = {
      {"http://127.0.0.1:8097", Origin{"http", "127.0.0.1:8097", "8097"}},
      {"HTTPS://LocalHost", Origin{"https", "LocalHost", ""}},
      {"http://[::1]:5173", Origin{"http", "[::1]:5173", "5173"}},
      {"http://[::1]", Origin{"http", "[::1]", ""}},
      {"http://127.0.0.1.evil.example", Origin{"http", "127.0.0.1.evil.example", ""}},
      {"http://127.0.0.1:8097.evil.example", std::nullopt},
      {"http://127.0.0.1:8097/", std::nullopt},
      {"http://user@127.0.0.1", std::nullopt},
      {"http://127.0.0.1?x", std::nullopt},
      {"http://127.0.0.1#x", std::nullopt},
      {"http://", std::nullopt},
      {"//127.0.0.1", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parts = splitOrigin(c.origin);
    // An assertion that ends the test, because the lines below read both values and need them to
    // be present or absent together.
    ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.origin;
    if (!parts) continue;
    EXPECT_EQ(parts->scheme, c.parts->scheme) << c.origin;
    EXPECT_EQ(parts->hostAndPort, c.parts->hostAndPort) << c.origin;
    EXPECT_EQ(parts->port, c.parts->port) << c.origin;
  }
}

TEST(Callers, LANAddresses) {
  for (std::string_view yes : {"10.1.2.3", "172.20.0.5", "192.168.0.9", "169.254.1.1", "127.0.0.1",
                               "::1", "fe80::1", "fd00::5", "::ffff:192.168.1.5"}) {
    EXPECT_TRUE(isLANAddress(yes)) << yes;
  }
  for (std::string_view no : {"8.8.8.8", "172.32.0.1", "100.64.0.1", "", "0.0.0.0", "224.0.0.1",
                              "fe80::1%eth0", "2001:db8::1"}) {
    EXPECT_FALSE(isLANAddress(no)) << no;
  }
  // The port and brackets are taken off before isLANAddress sees the address, which accepts only
  // the bare form.
  EXPECT_TRUE(isPrivateLANRequest(from("[fe80::1]:9")));
  // A private address in a forwarding header does not make a public connection local.
  EXPECT_FALSE(isPrivateLANRequest(from("8.8.8.8:9", {{"X-Forwarded-For", "192.168.0.1"}})));
}

// Most refused cases spoil one condition and keep the others good, so a check that stops working
// shows up as its own failing line.
TEST(Callers, LoopbackGuardRefusesWhatABrowserSends) {
  struct Case {
    std::string remote;
    std::initializer_list<Headers::Field> headers;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:5000", {{"Host", "127.0.0.1:8096"}}, true},
      {"127.0.0.1:5000", {{"Host", "localhost:8096"}}, true},
      {"127.0.0.1:5000", {{"Host", "LocalHost"}}, true},
      {"[::1]:5000", {{"Host", "[::1]:8096"}}, true},
      {"127.0.0.1:5000", {{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "none"}}, true},
      {"192.168.1.20:5000", {{"Host", "127.0.0.1:8096"}, {"X-Forwarded-For", "127.0.0.1"}}, false},
      {"127.0.0.1:5000", {}, false},
      {"127.0.0.1:5000", {{"Host", "evil.example:8096"}}, false},
      {"127.0.0.1:5000", {{"Host", "127.0.0.2:8096"}}, false},
      {"127.0.0.1:5000", {{"Host", "127.0.0.1:8096@evil.example"}}, false},
      {"127.0.0.1:5000", {{"Host", "localhost:abc"}}, false},
      {"127.0.0.1:5000", {{"Host", "127.0.0.1:8096"}, {"Origin", "http://127.0.0.1:8096"}}, false},
      {"127.0.0.1:5000", {{"Host", "127.0.0.1:8096"}, {"Origin", "null"}}, false},
      {"127.0.0.1:5000", {{"Host", "127.0.0.1:8096"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {"127.0.0.1:5000", {{"Host", "127.0.0.1:8096"}, {"Sec-Fetch-Site", "cross-site"}}, false},
  };
  for (const auto& c : cases) {
    // The first header's value is printed to tell the cases apart, as many share a remote address;
    // the case without headers prints none.
    EXPECT_EQ(isLoopbackRequest(from(c.remote, c.headers)), c.allowed)
        << c.remote << " " << (c.headers.size() ? c.headers.begin()->second : "");
  }
}

}  // namespace
}  // namespace scanlume::httpserver
