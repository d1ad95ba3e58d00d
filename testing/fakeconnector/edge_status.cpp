/*
 * Answers status requests from a status code and body that a test can swap while the server runs.
 * The server's handler and the test's own calls meet in the same locked fields, so what reply()
 * sets serves the requests handled after it, until the next reply().
 */
#include "internal/sync/mutex.h"
#include "testing/fakeconnector/edge_status.h"

#include "internal/httpserver/replies.h"
#include "internal/version/version.h"

namespace scanlume::fakeconnector {

json::Value edgeReply(const std::string& centralURL, const std::string& connectorId,
                      const std::string& token) {
  // The slash is added here, so centralURL must come without one.
  return json::Value::object({{"central_url", centralURL + "/"},
                              {"connector_id", connectorId},
                              {"ok", true},
                              {"version", kVersion},
                              {"vnc_relay_control_path", ""},
                              {"vnc_relay_token", token}});
}

EdgeStatus::EdgeStatus() : reply_(json::Value::object()) {
  peer_.start([this](httpserver::Request&, httpserver::ResponseWriter& w) {
    sync::Lock lock(mu_);
    ++calls_;
    httpserver::writeJSON(w, status_, reply_);
  });
}

// peer_ is declared last and so destroyed first, while the mutex and the reply its handler uses
// still exist.
EdgeStatus::~EdgeStatus() = default;

std::string EdgeStatus::url() const {
  return peer_.url() + "/api/edge/status";
}

void EdgeStatus::reply(int status, json::Value body) {
  sync::Lock lock(mu_);
  status_ = status;
  reply_ = std::move(body);
}

int EdgeStatus::calls() const {
  sync::Lock lock(mu_);
  return calls_;
}

}  // namespace scanlume::fakeconnector
