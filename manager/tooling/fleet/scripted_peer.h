#pragma once

// An in-process HTTP peer for the terminal tools' tests that stands in for the connector, the
// central service or the manager core: each path answers what the test last set for it (404
// otherwise), and every request is recorded with its query and JSON body.
//
//   ScriptedPeer central;
//   central.answer("/api/connector/manager/fleet/status", 200, R"({"devices":[]})");
//   ... central.url() ...
//   EXPECT_EQ(central.received("/api/connector/manager/device/rename").size(), 1u);

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/httpserver/peer_test_support.h"
#include "internal/json/json.h"
#include "internal/sync/mutex.h"

namespace scanlume::manager::testing {

struct Received {
  std::string method;
  std::string rawQuery;
  json::Value body;  // null when there is none or it is no JSON
};

class ScriptedPeer {
 public:
  ScriptedPeer() {
    peer_.emplace();
    peer_->start([this](httpserver::Request& request, httpserver::ResponseWriter& w) {
      Received received{.method = request.method, .rawQuery = request.rawQuery, .body = {}};
      if (auto body = request.readAll(1 << 20); body && !body->empty()) {
        received.body = json::parse(*body).value_or(json::Value());
      }
      std::pair<int, std::string> reply{404, R"({"detail":"not_found"})"};
      Reply served;
      {
        sync::Lock lock(mu_);
        received_[request.path].push_back(received);
        if (auto found = replies_.find(request.path); found != replies_.end())
          reply = found->second;
        if (auto found = served_.find(request.path); found != served_.end()) served = found->second;
      }
      if (served) reply = served(received);
      w.header().set("Content-Type", "application/json");
      w.writeHeader(reply.first);
      w.write(reply.second);
    });
    url_ = peer_->url();
  }

  // Status and body of a reply, made from the request.
  using Reply = std::function<std::pair<int, std::string>(const Received&)>;

  void answer(const std::string& path, int status, std::string body) {
    sync::Lock lock(mu_);
    replies_[path] = {status, std::move(body)};
  }
  // Requests for the path are answered by the function from now on, outside the peer's lock:
  // for a peer whose answer acts on the test's other fakes.
  void serve(const std::string& path, Reply reply) {
    sync::Lock lock(mu_);
    served_[path] = std::move(reply);
  }
  std::vector<Received> received(const std::string& path) const {
    sync::Lock lock(mu_);
    auto found = received_.find(path);
    return found == received_.end() ? std::vector<Received>{} : found->second;
  }
  // Ends the peer, its listener closed: from here on its address refuses connections.
  void stop() { peer_.reset(); }

  std::string url() const { return url_; }

 private:
  std::optional<httpserver::testing::Peer> peer_;
  std::string url_;
  mutable sync::Mutex mu_;
  std::map<std::string, std::pair<int, std::string>> replies_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<Received>> received_ GUARDED_BY(mu_);
  std::map<std::string, Reply> served_ GUARDED_BY(mu_);
};

}  // namespace scanlume::manager::testing
