// Callers and interfaces that only a network namespace of the test's own can give: a caller on a
// non-loopback address, and network interfaces besides loopback.

#include <gtest/gtest.h>

#include "cmd/connector/runtime/local_urls.h"
#include "cmd/connector/runtime/routes.h"
#include "cmd/connector/runtime/test_support.h"

namespace scanlume::runtime {
namespace {

using testing::bodyOf;
using testing::Call;
using testing::inNetworkNamespace;
using testing::RoutesServer;

// 10.1.2.3 sits on the loopback interface, so it reaches the listener without any other
// interface, yet it is no loopback address.
constexpr const char* kRemoteCaller = "10.1.2.3";
const std::string kLoopbackWithRemote = "ip link set lo up && ip addr add 10.1.2.3/32 dev lo";

class NamespaceTest : public runtimecfg::testing::DataDirTest {};

TEST_F(NamespaceTest, MethodAndCallerAreTestedInTheOrderOfEachRoute) {
  struct Case {
    const char* method;
    const char* path;
    const char* source;
    int status;  // 200 when admitted
  };
  const Case cases[] = {
      // The configuration routes test the method first.
      {"GET", "/api/internal/config/save", kRemoteCaller, 405},
      {"POST", "/api/internal/config/save", kRemoteCaller, 403},
      {"GET", "/api/internal/config/save", "127.0.0.1", 405},
      {"POST", "/api/internal/config/save", "127.0.0.1", 200},
      {"POST", "/api/internal/config/get", kRemoteCaller, 405},
      {"GET", "/api/internal/config/get", kRemoteCaller, 403},
      {"HEAD", "/api/internal/config/get", "127.0.0.1", 405},
      {"GET", "/api/internal/config/get", "127.0.0.5", 200},
      {"GET", "/api/internal/config/ensure-identity", kRemoteCaller, 405},
      {"POST", "/api/internal/config/ensure-identity", kRemoteCaller, 403},
      {"GET", "/api/internal/config/ensure-identity", "127.0.0.1", 405},
      {"POST", "/api/internal/config/ensure-identity", "127.0.0.1", 200},
      // The two status routes serve every method, to loopback callers only.
      {"GET", "/api/runtime/status", kRemoteCaller, 403},
      {"PUT", "/api/runtime/status", kRemoteCaller, 403},
      {"PUT", "/api/runtime/status", "127.0.0.1", 200},
      {"GET", "/api/edge/status", kRemoteCaller, 403},
      {"POST", "/api/edge/status", kRemoteCaller, 403},
      {"POST", "/api/edge/status", "127.0.0.1", 200},
  };
  inNetworkNamespace(kLoopbackWithRemote, [&] {
    RuntimeState state;
    RoutesServer server(state, dir_, "0.0.0.0:0");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " from " + c.source);
      Call call(c.method, c.path, "{}");
      call.source = c.source;
      auto reply = server.call(call);
      ASSERT_EQ(reply.status, c.status) << reply.body;
      if (c.method == std::string("HEAD")) continue;
      const json::Value body = bodyOf(reply);
      if (c.status == 405) {
        EXPECT_EQ(body, json::Value::object({{"detail", "method_not_allowed"}, {"ok", false}}));
      } else if (c.status == 403) {
        EXPECT_EQ(body, json::Value::object({{"detail", "loopback_only"}, {"ok", false}}));
      } else {
        EXPECT_EQ(*body.find("ok"), json::Value(true));
      }
    }
  });
}

TEST_F(NamespaceTest, LocalURLsListTheIPv4AddressesOfInterfacesThatAreUp) {
  // v0 and v1 are up and hold the same address; v0 also an IPv6 one; v2 holds one but is down.
  const std::string setup =
      "ip link set lo up && ip addr add 10.1.2.3/32 dev lo"
      " && ip link add v0 type veth peer name v1"
      " && ip addr add 192.168.1.20/24 dev v0 && ip addr add fd00::5/64 dev v0"
      " && ip addr add 192.168.1.20/24 dev v1"
      " && ip link set v0 up && ip link set v1 up"
      " && ip link add v2 type veth peer name v3 && ip addr add 10.9.9.9/24 dev v2";
  inNetworkNamespace(setup, [&] {
    EXPECT_EQ(localURLs("8096"),
              (std::vector<std::string>{"http://127.0.0.1:8096", "http://192.168.1.20:8096"}));
    // A connector moved to another port gives that one.
    EXPECT_EQ(localURLs("18096"),
              (std::vector<std::string>{"http://127.0.0.1:18096", "http://192.168.1.20:18096"}));

    RuntimeState state;
    RoutesServer server(state, dir_);
    const json::Value body = bodyOf(server.get("/api/runtime/status"));
    const json::Value expected =
        json::Value::array({"http://127.0.0.1:8096", "http://192.168.1.20:8096"});
    EXPECT_EQ(*body.find("local_urls"), expected);
    EXPECT_EQ(*body.find("wince_gateway")->find("local_urls"), expected);
  });
}

TEST_F(NamespaceTest, LocalURLsWithoutOtherInterfacesGiveLoopbackOnly) {
  inNetworkNamespace("ip link set lo up", [] {
    EXPECT_EQ(localURLs("8096"), std::vector<std::string>{"http://127.0.0.1:8096"});
  });
}

}  // namespace
}  // namespace scanlume::runtime
