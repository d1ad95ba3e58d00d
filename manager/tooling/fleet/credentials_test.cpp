/*
 * Checks the key rule against lists of credential and plain keys, then the removal against one
 * nested document compared as written text.
 */
#include "manager/tooling/fleet/credentials.h"

#include <gtest/gtest.h>

#include "internal/json/json.h"

namespace scanlume::manager {
namespace {

TEST(FleetCredentials, KeysAreJudgedByTheirLastWords) {
  for (std::string_view credential :
       {"token", "Token", "TOKEN", "device_token", "deviceToken", "agent.token", "sl_admin_token",
        "installation_token", "refresh-tokens", "client_secret", "vnc_password", "Password",
        "ws_passwd", "admin_pin", "apiKey", "api_key", "X-Api-Key", "APIKEY", "private_key",
        "key", "code", "bootstrap_code", "bootstrapCode", "agent_code", "local_device_code",
        "activation_code", "pairing-code", "Authorization"}) {
    EXPECT_TRUE(isCredentialKey(credential)) << credential;
  }
  // Near misses: "agent_token_set" and "token_expires_at" hold a credential word but do not end in
  // it, "spin" and "tokenizer" merely contain one, and "" and "_" yield no words at all.
  for (std::string_view plain :
       {"store_code", "agent_version_code", "package_version_code", "exit_code", "status_code",
        "agent_token_set", "token_expires_at", "auth_state", "public_key", "pinned_public_key",
        "idempotency_key", "device_id", "name", "pending", "online_source", "pinned", "spin",
        "tokenizer", "", "_"}) {
    EXPECT_FALSE(isCredentialKey(plain)) << plain;
  }
}

TEST(FleetCredentials, StrippingReachesEveryDepth) {
  // The array mixes an object with a number and the string "token": both of those must survive,
  // since only member keys are judged. "Token" inside "agent" checks the comparison in lower case.
  json::Value fleet = json::parse(R"({"manager_token":"s1","devices":[
      {"device_id":"a","token":"s2","agent":{"Token":"s3","version":"3.1",
       "keys":[{"bootstrap_code":"s4","store_code":"x"}]}}, 7, "token"]})")
                          .value();
  stripCredentials(fleet);
  EXPECT_EQ(json::write(fleet),
            R"({"devices":[{"device_id":"a","agent":{"version":"3.1","keys":[{"store_code":"x"}]}},7,"token"]})");
}

}  // namespace
}  // namespace scanlume::manager
