#pragma once

// What the tests of LAN discovery, rebind and the transport share: an Agent's announcement read
// as the connector reads it, and network namespaces for senders that are not on loopback.

#include <gtest/gtest.h>

#include <string>

#include "cmd/connector/terminals/discovery_announce.h"
#include "internal/httpserver/namespace_test_support.h"
#include "internal/json/json.h"

namespace scanlume::terminals::testing {

inline DiscoveryAnnounce announceOf(const json::Value& value) {
  auto announce = json::decode<DiscoveryAnnounce>(value);
  EXPECT_TRUE(announce) << announce.error().message;
  return announce ? *announce : DiscoveryAnnounce{};
}

#define SKIP_WITHOUT_NETWORK_NAMESPACES()                                              \
  if (!::scanlume::httpserver::testing::networkNamespacesAvailable())                  \
  GTEST_SKIP() << "network namespaces are unavailable here (need root or unshare -r, " \
                  "and the ip tool)"

// 10.77.0.2 (a LAN address) and 8.8.8.8 (a public one) sit on the namespace's loopback
// interface, so both can send to a listener there without any other interface.
inline const std::string kLanAndPublicOnLoopback =
    "ip link set lo up && ip addr add 10.77.0.2/32 dev lo && ip addr add 8.8.8.8/32 dev lo";

using httpserver::testing::inNetworkNamespace;

}  // namespace scanlume::terminals::testing
