#pragma once

// The fleet view over in-process peers for the connector, the central service and the manager
// core, its routes served on a loopback port of their own; the wall clock stands still.

#include <gtest/gtest.h>

#include <chrono>

#include "internal/clock/manual_clock.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/sync/mutex.h"
#include "manager/shell/clients/clients.h"
#include "manager/tooling/fleet/fleet.h"
#include "manager/tooling/fleet/fleet_routes.h"
#include "manager/tooling/fleet/scripted_peer.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager::testing {

inline constexpr std::int64_t kNow = 1767225600;

class FleetServicesTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  clock::ManualClock clock{clock::SystemTime(std::chrono::seconds(kNow))};
  EventLog events{DataFolder{dir.path()}};
  FleetCache cache{dir.path()};
  fakemanagercore::FakeCore core{dir.path()};
  ScriptedPeer connector;
  ScriptedPeer central;
  httpclient::Client http;
  CoreClient coreClient{DataFolder{dir.path()}, core.address(), http};
  ServiceClients clients{coreClient, http, clock::systemClock(), connector.url()};
  FleetContext fleet{.connector = serviceCall(&ServiceClients::connectorRequest),
                     .central = serviceCall(&ServiceClients::centralRequest),
                     .cache = cache,
                     .events = events,
                     .clock = clock};

 private:
  sync::Mutex routeMutex_;
  httpserver::Handler route_ GUARDED_BY(routeMutex_);
  httpserver::testing::Peer server_;

 protected:
  void SetUp() override {
    server_.start([this](httpserver::Request& request, httpserver::ResponseWriter& w) {
      httpserver::Handler route;
      {
        sync::Lock lock(routeMutex_);
        route = route_;
      }
      route(request, w);
    });
    core.setReply("/api/status", 200,
                  json::Value::object(
                      {{"ok", true},
                       {"connector", json::Value::object({{"central_url", central.url() + "/"},
                                                          {"connector_id", "conn-1"}})}}));
    core.setReply("/api/config", 200,
                  json::Value::object({{"installation_id", "inst-1"}, {"machine_id", "m-1"}}));
  }

  // One request to the route, served on the fixture's own loopback port (taken before any
  // peer stops, so that it never takes over a stopped peer's port).
  httpserver::testing::RawResponse call(httpserver::Handler route, std::string method) {
    std::string body = method == "POST" ? "{}" : "";
    return callWithBody(std::move(route), std::move(method), std::move(body));
  }
  httpserver::testing::RawResponse callWithBody(httpserver::Handler route, std::string method,
                                                std::string body) {
    {
      sync::Lock lock(routeMutex_);
      route_ = std::move(route);
    }
    return httpserver::testing::exchange(
        server_.port(), httpserver::testing::requestBytes(
                            {.method = std::move(method), .target = "/", .body = std::move(body)}));
  }

  // A call of the clients, as the program composes its tools' calls.
  ServiceCall serviceCall(Result<json::Value> (ServiceClients::*call)(
      std::string_view, std::string_view, const json::Value*, ReplyBody)) {
    return [this, call](std::string_view method, std::string_view path, const json::Value* body) {
      return (clients.*call)(method, path, body, ReplyBody::decode);
    };
  }

  static json::Value parsed(const httpserver::testing::RawResponse& reply) {
    json::Value value;
    if (auto decoded = json::parse(reply.body)) value = std::move(*decoded);
    return value;
  }
};

}  // namespace scanlume::manager::testing
