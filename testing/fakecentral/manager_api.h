#pragma once

// The central service's HTTP side that a store's connector and manager call, for tests: the
// runtime sync (POST /api/manager/runtime-sync), the command results (POST
// /api/manager/command-result), the manager's common source (manager_source.h) and its view of
// the store's terminals (manager_devices.h) over a
// loopback port. Each call is recorded; the replies are scripted in order, and once the
// script runs out a call gets 200 {"ok":true}. Bundles are signed with an Ed25519 key made for
// the service, as the real one signs them.
//
//   auto central = fakecentral::ManagerApi::start().value();
//   central->replyToSync({200, json::write(json::Value::object(
//                                  {{"bundle", central->signer().bundleJSON(payload)}}))});
//   ... connector with server_url = central->url() ...
//   ASSERT_TRUE(central->waitForSyncs(1));
//   EXPECT_EQ(central->syncs()[0].authorization, "Bearer t0ken");

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/config.h"
#include "testing/fakecentral/components.h"
#include "testing/fakecentral/manager_devices.h"
#include "testing/fakecentral/manager_source.h"
#include "testing/support/eventually.h"

namespace scanlume::fakecentral {

// An Ed25519 key pair of the fake central service.
class BundleSigner {
 public:
  BundleSigner();
  ~BundleSigner();
  BundleSigner(const BundleSigner&) = delete;
  BundleSigner& operator=(const BundleSigner&) = delete;

  // The public key, standard base64 of its 32 bytes.
  std::string publicKey() const;
  // The signature of the bytes, standard base64 of its 64 bytes.
  std::string sign(std::string_view message) const;
  // The payload signed over its canonical form, carrying this key.
  runtimecfg::SignedBundle bundle(const runtimecfg::BundlePayload& payload) const;
  json::Value bundleJSON(const runtimecfg::BundlePayload& payload) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

// One scripted reply: the status, the body and, for a redirect, its Location; when `hold` is
// valid, it waits until that is ready (20 s at most) or the caller leaves, as a slow or silent
// service would.
struct Reply {
  int status = 200;
  std::string body = R"({"ok":true})";
  std::string location{};
  std::shared_future<void> hold{};
};

// One call as the service received it.
struct Received {
  std::string authorization;
  std::string contentType;
  std::string body;
  json::Value json;  // the body parsed; null when it is no JSON
};

class ManagerApi {
 public:
  // `store` is the one store whose manager the source method admits.
  static Result<std::unique_ptr<ManagerApi>> start(ManagerIdentity store = {});
  ~ManagerApi();
  ManagerApi(const ManagerApi&) = delete;
  ManagerApi& operator=(const ManagerApi&) = delete;

  // "http://127.0.0.1:<port>": the server_url of a connector that reports here.
  std::string url() const;
  const BundleSigner& signer() const;
  ManagerSource& source();
  // The store's terminals as the service knows them (manager_devices.h).
  ManagerDevices& devices();
  // The component catalog and its files (components.h).
  ComponentCatalog& components();

  // Replies for the next calls of each route, in order.
  void replyToSync(Reply reply);
  void replyToResult(Reply reply);
  // The reply of every runtime report that no scripted reply is left for, as the service sends
  // the store's current bundle with each one (by default a bare {"ok":true}).
  void replyToEverySync(Reply reply);

  std::vector<Received> syncs() const;
  std::vector<Received> results() const;
  // Waits (in real time, a bound only against a hang) until `count` calls have arrived.
  bool waitForSyncs(std::size_t count,
                    std::chrono::milliseconds wait = testsupport::kPatience) const;
  bool waitForResults(std::size_t count,
                      std::chrono::milliseconds wait = testsupport::kPatience) const;

  struct Impl;

 private:
  explicit ManagerApi(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace scanlume::fakecentral
