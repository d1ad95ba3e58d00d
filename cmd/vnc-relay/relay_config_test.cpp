/*
 * Checks the settings' path from a JSON reply to the finished URLs without any network:
 * relayConfigFrom on whole, partial and refused replies, then controlURL and sessionURL on configs
 * built by hand, and last the redaction of the token. Expected URLs are written out in full, the
 * version included, so a change of websocket::kRelayVersion has to be made here as well.
 */
#include "cmd/vnc-relay/relay_config.h"

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "internal/version/version.h"

namespace scanlume::vncrelay {
namespace {

json::Value parse(std::string_view text) {
  return json::parse(text).value();
}

TEST(RelayConfig, ReadsTheFourSettingsAsText) {
  // Each odd value tests one rule: both trailing slashes go, the number 12 becomes the text "12",
  // and a null control path gives the default.
  auto config = relayConfigFrom(
      parse(R"({"central_url":"https://central.example:8443/base//","connector_id":12,)"
            R"("vnc_relay_token":"t","vnc_relay_control_path":null,"version":")" +
            std::string(kVersion) + "\"}"));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->CentralURL, "https://central.example:8443/base");
  EXPECT_EQ(config->ConnectorID, "12");
  EXPECT_EQ(config->Token, "t");
  EXPECT_EQ(config->ControlPath, "/ws/vnc/relay/control");

  auto ownPath = relayConfigFrom(parse(
      R"({"central_url":"http://c","connector_id":"x","vnc_relay_token":"t","vnc_relay_control_path":"/own"})"));
  ASSERT_TRUE(ownPath);
  EXPECT_EQ(ownPath->ControlPath, "/own");
}

TEST(RelayConfig, IsNotConfiguredWithoutAddressIdOrToken) {
  // The first two replies hold no settings at all. "///" is empty once its slashes are stripped,
  // and the last reply's missing token reads as "<nil>", the text that also rules out "a<nil>b".
  const std::vector<std::string> replies = {
      R"({"ok":false,"detail":"loopback_only"})",
      R"({"ok":false,"error":"config.json: unreadable"})",
      R"({"central_url":"///","connector_id":"c","vnc_relay_token":"t"})",
      R"({"central_url":"http://c","connector_id":"","vnc_relay_token":"t"})",
      R"({"central_url":"http://c","connector_id":"c","vnc_relay_token":""})",
      R"({"central_url":"http://c","connector_id":"c","vnc_relay_token":"a<nil>b"})",
      R"({"central_url":"http://c","connector_id":"c"})",
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply);
    auto config = relayConfigFrom(parse(reply));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, "relay is not configured");
  }
}

TEST(RelayConfig, BuildsTheControlAndSessionURLs) {
  struct Case {
    std::string central;
    std::string control;
  };
  // The "/base" path is dropped and the scheme is matched in any case. In the query the id "c 1&x"
  // becomes "c+1%26x" and the token "t/k" becomes "t%2Fk".
  const std::vector<Case> cases = {
      {"https://central.example:8443/base",
       "wss://central.example:8443/ws/vnc/relay/control?connector_id=c+1%26x&relay_token=t%2Fk"
       "&version=1.14.12&os=windows&arch=amd64"},
      {"HTTPS://central.example",
       "wss://central.example/ws/vnc/relay/control?connector_id=c+1%26x&relay_token=t%2Fk"
       "&version=1.14.12&os=windows&arch=amd64"},
      {"http://10.1.2.3:8080",
       "ws://10.1.2.3:8080/ws/vnc/relay/control?connector_id=c+1%26x&relay_token=t%2Fk"
       "&version=1.14.12&os=windows&arch=amd64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.central);
    const RelayConfig config{c.central, "c 1&x", "t/k", "/ws/vnc/relay/control"};
    EXPECT_EQ(controlURL(config), c.control);
  }
  const RelayConfig config{"https://central.example:8443/base", "c", "t", ""};
  // In the path a space becomes %20, not the "+" of the query; ":@&=+$" stay as they are, and é
  // becomes its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(sessionURL(config, "a/b c:@&=+$,;?é"),
            "wss://central.example:8443/ws/vnc/relay/session/a%2Fb%20c:@&=+$%2C%3B%3F%C3%A9"
            "?connector_id=c&relay_token=t&version=1.14.12");
}

TEST(RelayConfig, RefusesACentralURLWhosePortIsNoPort) {
  // 99999 read modulo 65536 would be port 34463, which is why such a port must be refused and not
  // dialled.
  for (const std::string central :
       {"http://127.0.0.1:abc", "http://127.0.0.1:abc/", "http://127.0.0.1:99999",
        "https://central.example:0/base", "http://u:p@central.example:65536", "http://[::1]:x1"}) {
    SCOPED_TRACE(central);
    const RelayConfig config{central, "c", "t", "/ws/vnc/relay/control"};
    auto control = controlURL(config);
    ASSERT_FALSE(control) << *control;
    EXPECT_TRUE(control.error().message.starts_with("parse central url: invalid port"))
        << control.error().message;
    EXPECT_FALSE(sessionURL(config, "s"));
  }
  // The two ends of the range, 1 and 65535, are accepted, and so is a colon with no digits.
  for (const std::string central : {"http://127.0.0.1:65535", "http://[::1]:1/x", "http://h:"}) {
    SCOPED_TRACE(central);
    EXPECT_TRUE(controlURL(RelayConfig{central, "c", "t", "/p"}));
  }
}

TEST(RelayConfig, RedactsTheTokenInEveryForm) {
  // The token contains a space so that its query-escaped form, "t0k+en", differs from the plain
  // one. The URL's user info is dropped, and its token parameter is redacted although "x" is not
  // the configured token.
  const RelayConfig config{"http://c", "c", "t0k en", ""};
  EXPECT_EQ(redactSecrets("refused t0k en and t0k+en, see http://u:p@h/?token=x", config),
            "refused REDACTED and REDACTED, see http://h/?token=REDACTED");
}

}  // namespace
}  // namespace scanlume::vncrelay
