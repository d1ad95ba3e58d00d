#pragma once

// The relay endpoints of the fake delivery service: a poll hands out the queued jobs one per
// call (200 {"ok": true, "job": ...}), else answers 204 at once (the real service would hold
// the poll open first); a result is taken with 200 {"ok": true} and kept. Both demand the
// relay's credentials (Credentials::token). Tests script failures in front of either path.

#include <memory>
#include <vector>

#include "internal/json/value.h"
#include "internal/sync/mutex.h"
#include "testing/fakedelivery/service.h"

namespace scanlume::fakedelivery {

inline constexpr std::string_view kRelayPollPath = "/api/corvel-manager/relay/poll";
inline constexpr std::string_view kRelayResultPath = "/api/corvel-manager/relay/result";

class RelayEndpoints {
 public:
  // Serves the two paths on `service`, which must outlive this object's use.
  explicit RelayEndpoints(Service& service);

  // Hands out `job` ({"id", "type", "protocol", "payload"}) at a later poll, in queue order.
  void queue(json::Value job);
  // The bodies of the results taken so far (scripted refusals not included).
  [[nodiscard]] std::vector<json::Value> results() const;

 private:
  struct State {
    mutable sync::Mutex mu;
    std::vector<json::Value> jobs GUARDED_BY(mu);
    std::vector<json::Value> results GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace scanlume::fakedelivery
