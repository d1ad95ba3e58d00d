#pragma once

// The store's 1C system on the connector's store gateway, for tests: it pairs with the code of
// a pairing window the manager opened, then calls the gateway's routes with the client token it
// got. Failures are recorded as test failures where they happen.
//
//   storesystem::StoreSystem store(connectorPort);
//   ASSERT_NO_FATAL_FAILURE(store.pair(code));
//   store.post("catalog/delta", delta);

#include <cstdint>
#include <string>

#include "internal/httpclient/client.h"
#include "internal/json/value.h"

namespace scanlume::storesystem {

class StoreSystem {
 public:
  explicit StoreSystem(std::uint16_t port);

  // A call below /api/store-gateway/v1/, with the client token once paired.
  httpclient::Response call(const std::string& method, const std::string& path,
                            const std::string& body = "");
  // A POST that must answer 200; its reply decoded (null when it is no JSON).
  json::Value post(const std::string& path, const json::Value& body);
  // Pairs as the store's 1C:Retail with the window's code and keeps the client token.
  void pair(const std::string& code);

 private:
  std::string base_;
  std::string token_;
  httpclient::Client client_;
};

}  // namespace scanlume::storesystem
