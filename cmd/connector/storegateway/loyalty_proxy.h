#pragma once

// The loyalty API of the cloud delivery service as the store's 1C system reaches it: through
// the store gateway, which forwards a fixed set of operations with the installation's
// credentials and hands the answer back unchanged. Calls that prepare, commit or cancel a
// receipt or a refund are journaled before they are sent and again when their outcome is
// known, so that an interrupted one can be found and settled.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/connector/storegateway/hub.h"
#include "internal/httpserver/http.h"

namespace scanlume::storegateway {

inline constexpr std::string_view kLoyaltyRoute = "/api/store-gateway/v1/loyalty/";
inline constexpr std::string_view kLoyaltyServicePath = "/api/corvel-manager/loyalty/v1/";

// The sub-path of a request target below the loyalty route, without leading and trailing "/",
// when it is one that is forwarded: one of the fixed operations, or "receipts/..." and
// "operations/...". Sub-paths that could step out of the loyalty API (an empty, "." or ".."
// segment, a backslash, "%" or a control character) are never forwarded.
std::optional<std::string> loyaltyPath(std::string_view target);

// Whether a POST of the sub-path is journaled.
bool isJournaledLoyaltyPath(std::string_view subPath);

struct LoyaltyProxyContext {
  std::filesystem::path dataDir;  // where the binding is read
  const Hub* hub = nullptr;       // the journal; calls are forwarded without one
};

class LoyaltyProxy {
 public:
  explicit LoyaltyProxy(LoyaltyProxyContext context) : context_(std::move(context)) {}

  // GET or POST below the loyalty route, from an admitted client.
  void serve(httpserver::Request& request, httpserver::ResponseWriter& w,
             std::string_view clientId) const;

 private:
  LoyaltyProxyContext context_;
};

}  // namespace scanlume::storegateway
