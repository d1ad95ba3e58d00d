// What the cloud delivery service is owed outlives a full disk, a power cut and a restart: a delta
// is answered only once its upload is kept on disk, the start-up checks see past queued jobs, a
// new service gets the whole catalog before any delta, a folder in the way of the owed-full
// marker is set aside, and a full the disk refuses is tried again after growing pauses.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/connector/storegateway/upload_test_support.h"
#include "internal/log/log.h"
#include "internal/sync/mutex.h"
#include "testing/support/eventually.h"
#include "testing/support/small_disk.h"
#include "testing/support/temp_dir.h"

namespace scanlume::storegateway {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using namespace testing;  // the gateway, its uploads and the products under test

constexpr std::int64_t kFirstDelta = 11000;

// The name product n takes in the delta of `revision`, padded to `size` bytes.
std::string nameIn(int n, std::int64_t revision, std::size_t size = 0) {
  std::string name = "p" + std::to_string(n) + " r" + std::to_string(revision);
  if (name.size() < size) name.append(size - name.size(), '.');
  return name;
}

// The delta of `revision` as the 1C side sends it: `count` products from `first` on, renamed.
std::string deltaBody(std::int64_t revision, int first, int count, std::size_t nameSize = 0) {
  json::Array items;
  for (int n = first; n < first + count; ++n) {
    api2::Product item = product(n);
    item.revision = revision;
    item.change_token = "t" + std::to_string(revision);
    item.name = nameIn(n, revision, nameSize);
    items.push_back(json::encode(item));
  }
  return json::write(
      json::Value::object({{"current_revision", revision}, {"items", json::Value(items)}}));
}

// The store's 1C side with deltas of one product each (product `revision - kFirstDelta`): it
// sends them in order and sends a refused one again, before the next, the next time it pushes.
class OneCDeltas {
 public:
  // Pushes what is still unsent, then the delta of `revision`, until one is refused; the status
  // of the last push.
  int push(const GatewayServer& server, const std::string& token, std::int64_t revision) {
    unsent_.push_back(revision);
    int status = 0;
    while (!unsent_.empty()) {
      const std::int64_t next = unsent_.front();
      status = server
                   .as(token, {"POST", "catalog/delta",
                               deltaBody(next, static_cast<int>(next - kFirstDelta), 1)})
                   .status;
      if (status != 200) break;
      unsent_.pop_front();
    }
    return status;
  }

 private:
  std::deque<std::int64_t> unsent_;
};

// The service holds each product as the last delta of it left it: no revision fell out.
void expectEveryDeltaHeld(const fakedelivery::StoreEndpoints& endpoints, std::int64_t last) {
  const auto catalog = endpoints.catalog();
  for (std::int64_t revision = kFirstDelta; revision <= last; ++revision) {
    SCOPED_TRACE(revision);
    const int n = static_cast<int>(revision - kFirstDelta);
    ASSERT_TRUE(catalog.contains("p" + std::to_string(n)));
    EXPECT_EQ(catalog.at("p" + std::to_string(n)).find("name")->asString(), nameIn(n, revision));
  }
}

// Waits until the service holds product n as the delta of `revision` left it, and the queue is
// worked off.
void waitUntilDelivered(const fakedelivery::StoreEndpoints& endpoints, GatewayServer& server, int n,
                        std::int64_t revision) {
  ASSERT_TRUE(testsupport::eventually([&] {
    const auto catalog = endpoints.catalog();
    auto held = catalog.find("p" + std::to_string(n));
    return held != catalog.end() && held->second.find("name")->asString() == nameIn(n, revision) &&
           server.store().ServerCatalogStatus().state == "idle";
  }));
}

using UploadDebtTest = DeliveryTest;

// A disk with no room for a job file nor for the owed-full marker still takes a small delta
// (its commit fits the log the catalog has allocated). The delta is refused then, so the 1C
// side sends it again, and a restart whose first push is the next delta leaves no gap at the
// service.
TEST_F(UploadDebtTest, ADeltaOwedNowhereOnAFullDiskIsRefusedAndNoRevisionFallsOut) {
  if (auto why = testsupport::smallDiskUnavailable()) GTEST_SKIP() << *why;
  testsupport::TempDir kept;  // the data folder as the restart finds it
  OneCDeltas oneC;
  std::string client;
  auto failed = testsupport::onSmallDisk(16 << 20, [&](const fs::path& disk) {
    GatewayServer before({.base = disk, .countUploads = false});
    client = before.pairClient("kassa-1");
    bindAt(before.dir.path());
    before.gateway->start();
    pushCatalog(before, client, 3, kFirstDelta - 1);
    ASSERT_EQ(oneC.push(before, client, kFirstDelta), 200);
    waitUntilDelivered(*endpoints, before, 0, kFirstDelta);
    before.gateway->stop();  // nothing is sent while the disk is full

    ASSERT_TRUE(testsupport::fillDisk(disk / "ballast"));
    EXPECT_EQ(oneC.push(before, client, kFirstDelta + 1), 500);
    // What makes the case: the catalog took the delta, only its upload had nowhere to go.
    ASSERT_EQ(before.catalog().Status().CurrentRevision, kFirstDelta + 1);
    fs::copy(before.dir.path(), kept.path() / "data", fs::copy_options::recursive);
  });
  ASSERT_FALSE(failed) << *failed;
  if (HasFatalFailure()) return;

  GatewayServer after({.seed = kept.path() / "data", .countUploads = false});
  after.gateway->start();
  EXPECT_EQ(oneC.push(after, client, kFirstDelta + 2), 200);
  after.clock.advance(seconds(2));  // the start-up checks are made
  waitUntilDelivered(*endpoints, after, 2, kFirstDelta + 2);
  expectEveryDeltaHeld(*endpoints, kFirstDelta + 2);
}

// The power goes the moment a delta's answer has left: the disk holds what owes its upload.
TEST_F(UploadDebtTest, APowerCutRightAfterADeltaIsAnsweredLosesNoRevision) {
  testsupport::TempDir kept;
  // A large delta, whose job takes a while to write.
  constexpr int kProducts = 800;
  constexpr std::size_t kNameSize = 4000;
  std::string client;
  {
    GatewayServer before({.countUploads = false});
    client = before.pairClient("kassa-1");
    bindAt(before.dir.path());
    before.gateway->start();
    pushCatalog(before, client, kProducts, kFirstDelta - 1);
    ASSERT_TRUE(testsupport::eventually([&] {
      return !endpoints->changes().empty() && before.store().ServerCatalogStatus().state == "idle";
    }));
    before.gateway->stop();  // nothing is sent or removed meanwhile

    const auto answered = before.as(
        client, {"POST", "catalog/delta", deltaBody(kFirstDelta, 1, kProducts - 1, kNameSize)});
    ASSERT_EQ(answered.status, 200) << answered.body;
    fs::copy(before.dir.path(), kept.path() / "data", fs::copy_options::recursive);
  }

  GatewayServer after({.seed = kept.path() / "data", .countUploads = false});
  after.gateway->start();
  const auto next = after.as(client, {"POST", "catalog/delta", deltaBody(kFirstDelta + 1, 0, 1)});
  EXPECT_EQ(next.status, 200) << next.body;
  waitUntilDelivered(*endpoints, after, 0, kFirstDelta + 1);
  const auto catalog = endpoints->catalog();
  for (int n = 1; n < kProducts; ++n) {
    ASSERT_TRUE(catalog.at("p" + std::to_string(n)).find("name")->asString() ==
                nameIn(n, kFirstDelta, kNameSize))
        << "p" << n << " lacks the delta of " << kFirstDelta;
  }
}

// A job waiting from before counts for what it brings the service, not for more: the catalog's
// newer revisions still get their full upload.
TEST_F(UploadQueueTest, TheStartUpCheckCountsWhatTheQueuedJobsBring) {
  bind();
  pushCatalog(server, token, 2, 40);
  struct Case {
    std::vector<std::int64_t> queued;  // delta jobs waiting
    std::int64_t storedRevision;
    bool full;
  };
  const std::vector<Case> cases = {
      {{39}, 0, true}, {{38}, 39, true}, {{40}, 0, false}, {{41, 12}, 0, false}, {{}, 40, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.queued.size() << " jobs, stored " << c.storedRevision);
    fs::remove_all(serverCatalogOutboxDir(server.dir.path()));
    managerstore::ServerCatalogStatus stored;
    stored.state = "idle";
    stored.lastRevision = c.storedRevision;
    ASSERT_TRUE(server.store().SetServerCatalogStatus(stored));
    for (std::int64_t revision : c.queued) {
      const ServerCatalogJob waiting = job("delta", revision, bareProducts(1));
      ASSERT_TRUE(
          writeServerCatalogJob(server.dir.path(), waiting, itemsOf(waiting.items), server.clock));
    }
    uploader.ensureInitialFullUpload();
    const auto jobs = listOutboxJobs(server.dir.path());
    const bool full = std::ranges::any_of(
        jobs, [](const fs::path& file) { return file.filename().string().starts_with("full-"); });
    EXPECT_EQ(full, c.full);
  }
}

// Lines the uploads log, from whichever thread.
class LogLines {
 public:
  LogLines()
      : sink_([this](std::string_view line) {
          sync::Lock lock(mu_);
          lines_.emplace_back(line);
        }) {}
  bool contain(std::string_view text) const {
    sync::Lock lock(mu_);
    return std::ranges::any_of(lines_,
                               [&](const std::string& line) { return line.contains(text); });
  }

 private:
  mutable sync::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  log::ScopedSink sink_;
};

// The folders beside the owed-full marker that hold what stood in its way.
std::vector<fs::path> setAside(const fs::path& marker) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(marker.parent_path())) {
    if (entry.path().filename().string().starts_with(marker.filename().string() + ".bad-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// A folder where the owed-full marker goes can neither be replaced by the marker nor removed
// once the debt is paid: it is set aside, said so in the log, and uploads go on.
TEST_F(UploadQueueTest, AFolderAtTheOwedFullMarkerIsSetAsideAndUploadsGoOn) {
  LogLines lines;
  const fs::path marker = server.dir.path() / "DataHub" / "server-catalog-full-owed";
  pushCatalog(server, token, 3, 12);
  fs::create_directories(marker / "kept");
  std::ofstream(marker / "kept" / "note") << "left by hand";

  // Anything at the path owes the full; once it is queued the folder gives way.
  bind();
  uploader.drain();
  EXPECT_EQ(endpoints->changes(), (std::vector<fakedelivery::CatalogChange>{{"full", 12, 3}}));
  EXPECT_FALSE(fs::exists(marker));
  auto aside = setAside(marker);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::exists(aside[0] / "kept" / "note"));
  EXPECT_TRUE(lines.contain("set_aside="));
  ASSERT_TRUE(uploader.enqueue(job("delta", 13, bareProducts(1))));
  uploader.drain();
  EXPECT_EQ(endpoints->changes().back(), (fakedelivery::CatalogChange{"delta", 13, 1}));

  // A debt recorded while a folder stands there is written as the marker all the same.
  fs::create_directories(marker / "again");
  refuseJobFiles(server.dir.path());
  EXPECT_TRUE(uploader.enqueue(job("delta", 14, bareProducts(1))));
  EXPECT_TRUE(fs::is_regular_file(marker));
  EXPECT_EQ(setAside(marker).size(), 2u);
  allowJobFiles(server.dir.path());
  uploader.drain();
  EXPECT_EQ(endpoints->changes().back(), (fakedelivery::CatalogChange{"full", 12, 3}));
  EXPECT_FALSE(fs::exists(marker));
}

// A store bound to another service, or back to an earlier one that missed changes, gives it the
// whole catalog before any delta, also when the binding changed while the connector was down.
TEST_F(UploadQueueTest, AnotherServiceGetsTheWholeCatalogBeforeAnyDelta) {
  auto other = fakedelivery::Service::start().value();
  fakedelivery::StoreEndpoints otherStore(*other);
  auto pushDelta = [&](std::int64_t revision) {
    const auto reply = server.as(token, {"POST", "catalog/delta", deltaBody(revision, 0, 1)});
    ASSERT_EQ(reply.status, 200) << reply.body;
  };
  bind();
  pushCatalog(server, token, 3, 12);
  uploader.ensureInitialFullUpload();
  uploader.drain();
  ASSERT_EQ(endpoints->changes(), (std::vector<fakedelivery::CatalogChange>{{"full", 12, 3}}));

  bind(other->url());
  pushDelta(13);
  uploader.drain();
  EXPECT_EQ(otherStore.changes(), (std::vector<fakedelivery::CatalogChange>{{"full", 13, 3}}));
  EXPECT_EQ(otherStore.catalog().size(), 3u);

  // Back to the first service, which never got revision 13, by a restarted connector.
  bind();
  pushDelta(14);
  CatalogUploader restarted({.dataDir = server.dir.path(),
                             .clock = &server.clock,
                             .hub = &server.hub(),
                             .loadConfig = {}});
  restarted.drain();
  EXPECT_EQ(endpoints->changes(),
            (std::vector<fakedelivery::CatalogChange>{{"full", 12, 3}, {"full", 14, 3}}));
  EXPECT_EQ(endpoints->catalog().at("p0").find("name")->asString(), nameIn(0, 14));
  EXPECT_EQ(otherStore.changes().size(), 1u);
}

// A full owed on a disk without room for it is not written again at every drain and every
// delta: its attempts are spaced as a failing job's are, and it goes once the disk allows.
TEST_F(UploadQueueTest, AnOwedFullTheDiskRefusesIsTriedAgainAfterGrowingPauses) {
  pushCatalog(server, token, 3, 12);
  ASSERT_TRUE(uploader.enqueue(job("delta", 12, bareProducts(1))));  // not bound: owed
  bind();
  refuseJobFiles(server.dir.path());
  uploader.drain();
  ASSERT_EQ(status().state, "error");
  ASSERT_EQ(status().lastMode, "full");
  std::string attempt = status().lastAttemptAt;
  for (int pause : {90, 180, 360}) {
    SCOPED_TRACE(pause);
    for (int waited = 20; waited < pause; waited += 20) {
      server.clock.advance(seconds(20));
      EXPECT_TRUE(uploader.enqueue(job("delta", 13, bareProducts(1))));
      uploader.drain();
      EXPECT_EQ(status().lastAttemptAt, attempt);
    }
    server.clock.advance(seconds(pause - (pause - 1) / 20 * 20));
    uploader.drain();
    EXPECT_NE(status().lastAttemptAt, attempt);
    attempt = status().lastAttemptAt;
  }
  allowJobFiles(server.dir.path());
  server.clock.advance(seconds(720));
  uploader.drain();
  EXPECT_EQ(endpoints->changes(), (std::vector<fakedelivery::CatalogChange>{{"full", 12, 3}}));
  EXPECT_EQ(status().state, "idle");
}

}  // namespace
}  // namespace scanlume::storegateway
