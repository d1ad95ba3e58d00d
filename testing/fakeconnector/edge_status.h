#pragma once

// The connector's /api/edge/status as the relay reads it, on a real loopback HTTP server,
// with the reply the test sets.

#include <string>

#include "internal/httpserver/peer_test_support.h"
#include "internal/json/value.h"
#include "internal/sync/mutex.h"

namespace scanlume::fakeconnector {

// The reply of a configured connector: the central URL (with a trailing "/", as stored), the
// connector id and the relay token, and an empty control path.
json::Value edgeReply(const std::string& centralURL, const std::string& connectorId = "c-1",
                      const std::string& token = "tok en&1");

class EdgeStatus {
 public:
  EdgeStatus();
  ~EdgeStatus();
  EdgeStatus(const EdgeStatus&) = delete;
  EdgeStatus& operator=(const EdgeStatus&) = delete;

  // "http://127.0.0.1:<port>/api/edge/status"
  [[nodiscard]] std::string url() const;
  void reply(int status, json::Value body);
  // Requests answered so far.
  [[nodiscard]] int calls() const;

 private:
  mutable sync::Mutex mu_;
  int status_ GUARDED_BY(mu_) = 200;
  json::Value reply_ GUARDED_BY(mu_);
  int calls_ GUARDED_BY(mu_) = 0;
  httpserver::testing::Peer peer_;
};

}  // namespace scanlume::fakeconnector
