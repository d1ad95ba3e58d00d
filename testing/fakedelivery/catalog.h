#pragma once

// The endpoints through which a store's connector hands the service its data, answered as the
// service does: retail data and loyalty calls accepted (loyalty answers name the operation),
// product images held by SHA-256 (HEAD 200 or 404; PUT keeps bytes whose hash matches the
// path), paged snapshots (start gives a session id and a page size, pages are collected, finish
// replaces the catalog with them) and deltas (products replaced by external_id); a product
// never goes back to an older revision, whatever the order of arrival. Tests script failures
// in front of these through the Service.
//
//   auto delivery = fakedelivery::Service::start().value();
//   fakedelivery::StoreEndpoints store(*delivery);
//   ... upload ...
//   EXPECT_EQ(store.catalog().size(), 10000u);

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/value.h"
#include "internal/sync/mutex.h"
#include "testing/fakedelivery/service.h"

namespace scanlume::fakedelivery {

inline constexpr std::string_view kRetailDataPath = "/api/corvel-manager/retail-data";
inline constexpr std::string_view kLoyaltyPrefix = "/api/corvel-manager/loyalty/v1/";
inline constexpr std::string_view kImagesPrefix = "/api/corvel-manager/catalog/v1/images/";
inline constexpr std::string_view kSnapshotStartPath =
    "/api/corvel-manager/catalog/v1/snapshot/start";
inline constexpr std::string_view kSnapshotPagePath =
    "/api/corvel-manager/catalog/v1/snapshot/page";
inline constexpr std::string_view kSnapshotFinishPath =
    "/api/corvel-manager/catalog/v1/snapshot/finish";
inline constexpr std::string_view kDeltaPath = "/api/corvel-manager/catalog/v1/delta";

struct StoreOptions {
  // The page_size of snapshot start replies (the caller bounds it itself).
  std::int64_t pageSize = 500;
};

// One catalog change as the service applied it, in order: "full" or "delta" with its revision.
struct CatalogChange {
  std::string mode;
  std::int64_t currentRevision = 0;
  std::size_t items = 0;

  friend bool operator==(const CatalogChange&, const CatalogChange&) = default;
};

class StoreEndpoints {
 public:
  // Registers the routes on the service; the endpoints must outlive its calls.
  explicit StoreEndpoints(Service& service, StoreOptions options = {});
  StoreEndpoints(const StoreEndpoints&) = delete;
  StoreEndpoints& operator=(const StoreEndpoints&) = delete;

  // The catalog as the last finish and the deltas since left it, by external_id.
  [[nodiscard]] std::map<std::string, json::Value> catalog() const;
  [[nodiscard]] std::vector<CatalogChange> changes() const;
  // Image bytes by hash.
  [[nodiscard]] std::map<std::string, std::string> images() const;
  // An image the service holds already (HEAD answers 200 for it).
  void holdImage(std::string bytes);

 private:
  Reply snapshotStart(const Call& call);
  Reply snapshotPage(const Call& call);
  Reply snapshotFinish(const Call& call);
  Reply delta(const Call& call);
  Reply image(const Call& call);

  struct Session {
    std::vector<json::Value> items;
    std::int64_t nextPage = 1;
  };

  StoreOptions options_;
  mutable sync::Mutex mu_;
  std::map<std::string, json::Value> catalog_ GUARDED_BY(mu_);
  std::vector<CatalogChange> changes_ GUARDED_BY(mu_);
  std::map<std::string, std::string> images_ GUARDED_BY(mu_);
  std::map<std::string, Session> sessions_ GUARDED_BY(mu_);
  std::int64_t sessionsStarted_ GUARDED_BY(mu_) = 0;
};

}  // namespace scanlume::fakedelivery
