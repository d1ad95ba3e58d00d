#pragma once

// For the worker's tests: a fake 1C service on loopback, a configuration pointing at it, a
// real catalog file in a scratch folder and a manual clock, wired into one worker.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/catalogsync/worker.h"
#include "internal/clock/manual_clock.h"
#include "internal/sync/mutex.h"
#include "testing/fake1c/fake1c.h"
#include "testing/fake1c/sample_catalog.h"
#include "testing/support/temp_dir.h"

namespace scanlume::catalogsync::testing {

inline std::vector<api2::Product> sampleProducts(std::int64_t first, std::int64_t count) {
  std::vector<api2::Product> out;
  for (std::int64_t i = first; i < first + count; ++i) out.push_back(fake1c::sampleProduct(i));
  return out;
}

class Harness {
 public:
  // The service offers products 0 .. products-1; the configuration chooses HTTP mode, the
  // service's address and its configuration (Розница 2.3).
  explicit Harness(std::int64_t products = 3)
      : service_(fake1c::Service::start().value()), service(*service_) {
    service.setCatalog(sampleProducts(0, products));
    config_.source_connection_mode = "ws";
    config_.ws_base_url = service.url();
    config_.source_configuration = "Розница 2.3";
    worker = newWorker();
  }

  std::unique_ptr<Worker> newWorker() {
    WorkerOptions options;
    options.loadConfig = [this]() -> Result<runtimecfg::RuntimeConfig> {
      sync::Lock lock(mu_);
      if (configError_) return fail(*configError_);
      return config_;
    };
    options.clock = &clock;
    options.swapFault = [this](catalogdb::SwapStep step) -> Result<void> {
      return swapFault ? swapFault(step) : Result<void>{};
    };
    auto made = Worker::NewWorker(catalogPath(), std::move(options));
    EXPECT_TRUE(made.has_value()) << made.error().message;
    return std::move(*made);
  }

  void editConfig(const std::function<void(runtimecfg::RuntimeConfig&)>& edit) {
    sync::Lock lock(mu_);
    edit(config_);
  }
  void failConfig(std::optional<Error> error) {
    sync::Lock lock(mu_);
    configError_ = std::move(error);
  }

  std::string catalogPath() const { return (dir.path() / "HTTP_DB" / "catalog.sqlite3").string(); }

  // The half-built snapshot file or its companions are still on disk.
  bool snapshotLeftBehind() const {
    for (const char* suffix : {".next", ".next-wal", ".next-shm"}) {
      if (std::filesystem::exists(catalogPath() + suffix)) return true;
    }
    return false;
  }

  // The worker answers the barcode of sample product `index`; "" when not found.
  std::string priceOf(std::int64_t index) {
    auto hit = worker->Lookup(fake1c::sampleBarcode(index));
    EXPECT_TRUE(hit.has_value()) << hit.error().message;
    return hit && hit->Found ? hit->RetailPrice : "";
  }
  bool finds(std::int64_t index) { return !priceOf(index).empty(); }

  std::string lastError() { return worker->Status().find("last_error")->asString(); }
  // The text a full snapshot failure left in the catalog itself.
  std::string storedError() {
    auto store = catalogdb::OpenCatalog(catalogPath());
    return store ? (*store)->Status().LastError : store.error().message;
  }

  // Runs one good pass and checks that it ended ready.
  void syncOK() {
    worker->runOnce();
    ASSERT_EQ(worker->phase(), "ready") << lastError();
  }

  testsupport::TempDir dir{testsupport::memoryBackedBase()};
  clock::ManualClock clock;

 private:
  std::unique_ptr<fake1c::Service> service_;
  sync::Mutex mu_;
  runtimecfg::RuntimeConfig config_;
  std::optional<Error> configError_;

 public:
  fake1c::Service& service;
  std::function<Result<void>(catalogdb::SwapStep)> swapFault;
  std::unique_ptr<Worker> worker;  // last: goes first
};

}  // namespace scanlume::catalogsync::testing
