#pragma once

// The pairing endpoints of the fake delivery service: activation by the store's eight-digit code
// (open to any caller; it issues the service's installation token and id), the heartbeat and
// disconnect (both demand the token in Authorization, in X-Corvel-Manager-Token and in the
// body). They answer as the service does: a known pairing gets the store's keys, a refused
// token "manager_not_authorized", a store bound elsewhere the word the test gives
// (unbindWith); transient failures are scripted in front (Service::script).
//
//   auto delivery = fakedelivery::Service::start().value();
//   fakedelivery::PairingEndpoints pairing(*delivery);
//   ... POST /api/delivery/activate {"code": pairing.code()} at the manager ...
//   pairing.unbindWith("manager_bound_to_another_installation");

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/json/value.h"
#include "internal/sync/mutex.h"
#include "testing/fakedelivery/service.h"

namespace scanlume::fakedelivery {

inline constexpr std::string_view kActivatePath = "/api/corvel-manager/activate";
inline constexpr std::string_view kHeartbeatPath = "/api/corvel-manager/heartbeat";
inline constexpr std::string_view kDisconnectPath = "/api/corvel-manager/disconnect";

struct PairingOptions {
  // The code the store's operator got from the service.
  std::string code = "12345678";
  // server_ts of every answer; 0 leaves it out.
  std::int64_t serverTime = 1734220800;
};

class PairingEndpoints {
 public:
  // Serves the three paths on `service`, which must outlive this object's use.
  explicit PairingEndpoints(Service& service, PairingOptions options = {});

  [[nodiscard]] const std::string& code() const { return options_.code; }

  // The store's keys in activation and heartbeat answers: store_id, store_name, store_code,
  // configuration_type, ..., source, delivery_integration. Starts with store 42 and no
  // further keys.
  void setStore(json::Object keys);
  // From now on heartbeats and disconnects of the pairing are refused (403) with `word` as
  // detail, as when another installation took the store.
  void unbindWith(std::string word);
  // Whether a pairing is known: activated and neither disconnected nor taken over.
  [[nodiscard]] bool paired() const;

 private:
  struct State {
    mutable sync::Mutex mu;
    json::Object store GUARDED_BY(mu);
    bool paired GUARDED_BY(mu) = false;
    std::string unboundWord GUARDED_BY(mu);
  };
  PairingOptions options_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace scanlume::fakedelivery
