// The write-ahead log of a catalog that answers lookups while deltas arrive stays bounded.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/catalogdb/test_support.h"

namespace scanlume::catalogdb {
namespace {

using testing::item;

// The store's time, with a hook run each time the store reads it. A delta reads the time inside
// its transaction, so a lookup made by the hook is a lookup that arrives while the delta is
// being written, as the product route's lookups do under a store's steady traffic.
class HookedClock final : public clock::Clock {
 public:
  std::function<void()> onNow;

  clock::SystemTime now() const override {
    if (onNow) onNow();
    return base_.now();
  }
  clock::SteadyTime steadyNow() const override { return base_.steadyNow(); }
  bool sleepUntil(clock::SteadyTime deadline, std::stop_token stop) override {
    return base_.sleepUntil(deadline, stop);
  }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 clock::SteadyTime deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override {
    return base_.waitUntil(lock, cv, deadline, stop, ready);
  }

 private:
  clock::ManualClock base_;
};

constexpr std::uintmax_t kMiB = 1024 * 1024;

// Products with long names, so that each delta adds a few hundred KiB to the log.
std::vector<api2::Product> bulkyDelta(int count, std::int64_t revision) {
  std::vector<api2::Product> items;
  for (int i = 0; i < count; ++i) {
    api2::Product product = item("bulk-" + std::to_string(i), {"B" + std::to_string(i)},
                                 std::to_string(revision) + ".00", revision);
    product.name = std::string(3000, static_cast<char>('a' + revision % 26));
    items.push_back(std::move(product));
  }
  return items;
}

struct Catalog {
  const char* name;
  const char* file;
  friend void PrintTo(const Catalog& catalog, std::ostream* out) { *out << catalog.file; }
};

class LogSizeTest : public ::testing::TestWithParam<Catalog> {
 protected:
  void SetUp() override {
    path_ = dir_.file(GetParam().file);
    // Both catalogs are opened the same way by their programs: retrying a failed open, lookups
    // through the shared map.
    auto store = OpenCatalog(path_, {.clock = &clock_, .retryOpen = true});
    ASSERT_TRUE(store) << store.error().message;
    store_ = std::move(*store);
    auto snapshot = store_->BeginSnapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    ASSERT_TRUE((*snapshot)->ApplyPage({item("probe", {"P1"}, "1.00")}));
    ASSERT_TRUE((*snapshot)->Finalize("key", "onec", "retail", 1, 1, "full-time"));
    ASSERT_TRUE(store_->ActivateSnapshot(snapshot->get()));
  }

  // Applies delta number `revision`, which moves the probe's price to the revision.
  void applyDelta(std::int64_t revision, int bulk) {
    std::vector<api2::Product> items = bulkyDelta(bulk, revision);
    items.push_back(item("probe", {"P1"}, std::to_string(revision) + ".00", revision));
    auto applied = store_->ApplyChanges(items, revision);
    ASSERT_TRUE(applied) << applied.error().message;
  }

  std::uintmax_t logSize() const {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path_ + "-wal", ec);
    return ec ? 0 : size;
  }

  testsupport::TempDir dir_;
  HookedClock clock_;
  std::string path_;
  std::unique_ptr<CatalogStore> store_;
};

TEST_P(LogSizeTest, StaysBoundedWhileLookupsArriveDuringEveryDelta) {
  // Each lookup made inside a delta's transaction sees the catalog as the delta before left it.
  std::vector<std::string> seen;
  clock_.onNow = [&] {
    // On a thread of its own, as the product route's lookups come: no thread of the store
    // takes the lookup's locks inside the write's.
    std::jthread([&] {
      auto found = store_->Lookup("P1");
      seen.push_back(found ? found->RetailPrice : found.error().message);
    }).join();
  };
  constexpr int kDeltas = 120;
  std::uintmax_t largest = 0;
  for (std::int64_t revision = 2; revision < 2 + kDeltas; ++revision) {
    applyDelta(revision, 30);
    largest = std::max(largest, logSize());
  }
  clock_.onNow = nullptr;
  ASSERT_EQ(seen.size(), std::size_t{kDeltas});
  EXPECT_EQ(seen.front(), "1.00");
  EXPECT_EQ(seen.back(), std::to_string(kDeltas) + ".00");
  // Some 200 KiB a delta: 120 deltas kept in the log would take over 20 MiB.
  EXPECT_LT(largest, 2 * kMiB);
  EXPECT_EQ(store_->Lookup("P1")->RetailPrice, std::to_string(kDeltas + 1) + ".00");
}

TEST_P(LogSizeTest, ShrinksBackAfterALargeWrite) {
  applyDelta(2, 3000);
  const std::uintmax_t afterLarge = logSize();
  ASSERT_GT(afterLarge, 8 * kMiB);
  for (std::int64_t revision = 3; revision < 6; ++revision) applyDelta(revision, 10);
  EXPECT_LE(logSize(), 4 * kMiB);
}

INSTANTIATE_TEST_SUITE_P(EachCatalog, LogSizeTest,
                         ::testing::Values(Catalog{"DataHub", "DataHub/catalog.db"},
                                           Catalog{"HttpDb", "HTTP_DB/catalog.sqlite3"}),
                         [](const ::testing::TestParamInfo<Catalog>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace scanlume::catalogdb
