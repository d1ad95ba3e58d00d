// The catalog upload to the cloud delivery service: the protocol (images, paged snapshots,
// deltas), the queue of job files with its worker, back-off and status, and the start-up checks
// that queue a full upload.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <optional>

#include "cmd/connector/storegateway/upload_test_support.h"
#include "internal/clock/manual_clock.h"
#include "internal/files/files.h"
#include "testing/support/eventually.h"

namespace scanlume::storegateway {
namespace {

using std::chrono::seconds;
using testing::allowJobFiles;
using testing::bareProducts;
using testing::CatalogUploadTest;
using testing::DeliveryTest;
using testing::GatewayServer;
using testing::job;
using testing::product;
using testing::pushCatalog;
using testing::refuseJobFiles;
using testing::UploadQueueTest;

const std::string kStart(fakedelivery::kSnapshotStartPath);
const std::string kPage(fakedelivery::kSnapshotPagePath);
const std::string kFinish(fakedelivery::kSnapshotFinishPath);
const std::string kDelta(fakedelivery::kDeltaPath);
const std::string kImages(fakedelivery::kImagesPrefix);

// The text of the first price of a product as the service received it.
std::string priceText(const json::Value& product) {
  const json::Value& price = product.find("variants")->asArray()[0].find("prices")->asArray()[0];
  return json::defaultText(price.find("value"));
}

std::size_t imageCount(const json::Value& product) {
  const json::Value* images = product.find("images");
  return images && images->isArray() ? images->asArray().size() : 0;
}

TEST_F(CatalogUploadTest, AFullSnapshotCarriesEachMissingImageOnceThenItsPages) {
  bind();
  endpoints =
      std::make_unique<fakedelivery::StoreEndpoints>(*delivery, fakedelivery::StoreOptions{2});
  const std::string shared = storeImage("shared photo");
  const std::string held = storeImage("photo the service has");
  endpoints->holdImage("photo the service has");
  const std::string missing = crypto::sha256Hex("never stored here");
  const ServerCatalogJob full =
      job("full", 9,
          {product(0, {shared}), product(1, {" " + shared, held}), product(2, {missing}),
           product(3, {shared.substr(1)}), product(4)});
  ASSERT_TRUE(sender().uploadFullSnapshot(queuedJob(full)));

  EXPECT_EQ(delivery->calls(kImages + shared).size(), 2u);  // one HEAD, one PUT
  EXPECT_EQ(delivery->calls(kImages + held).size(), 1u);
  EXPECT_TRUE(delivery->calls(kImages + missing).empty());
  EXPECT_EQ(endpoints->images().size(), 2u);

  auto starts = delivery->calls(kStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(json::write(starts[0].json),
            R"({"configuration":"retail23","current_revision":9,"product_count":5,)"
            R"("provider":"onec","session_id":")" +
                serverSessionID(full) + R"(","snapshot_revision":3,"source_key":"onec:retail23"})");
  EXPECT_EQ(pageSizes(), (std::vector<std::size_t>{2, 2, 1}));
  for (const auto& page : delivery->calls(kPage)) {
    EXPECT_EQ(page.json.find("session_id")->asString(), "srv-1");  // the service's id
  }
  const auto catalog = endpoints->catalog();
  ASSERT_EQ(catalog.size(), 5u);
  EXPECT_EQ(imageCount(catalog.at("p1")), 2u);
  EXPECT_EQ(imageCount(catalog.at("p2")), 0u);
  EXPECT_EQ(imageCount(catalog.at("p3")), 0u);
  EXPECT_EQ(priceText(catalog.at("p0")), "12.50");
  EXPECT_EQ(endpoints->changes(), (std::vector<fakedelivery::CatalogChange>{{"full", 9, 5}}));
}

TEST_F(CatalogUploadTest, PagesHoldWhatTheServiceAsksForUpTo500) {
  bind();
  struct Case {
    json::Value pageSize;
    std::vector<std::size_t> pages;
  };
  for (const Case& c : std::vector<Case>{{0, {500, 1}},
                                         {-3, {500, 1}},
                                         {1000, {500, 1}},
                                         {200, {200, 200, 101}},
                                         {nullptr, {500, 1}}}) {
    SCOPED_TRACE(json::write(c.pageSize));
    delivery->script(kStart,
                     fakedelivery::jsonReply(
                         200, json::Value::object(
                                  {{"ok", true}, {"session_id", "s"}, {"page_size", c.pageSize}})));
    const std::size_t before = delivery->calls(kPage).size();
    // The service's own session "s" is unknown to its page endpoint; the pages are answered
    // from scripts.
    for (std::size_t i = 0; i < c.pages.size(); ++i) delivery->script(kPage, {});
    delivery->script(kFinish, {});
    ASSERT_TRUE(sender().uploadFullSnapshot(queuedJob(job("full", 4, bareProducts(501)))));
    auto sizes = pageSizes();
    EXPECT_EQ(std::vector<std::size_t>(sizes.begin() + before, sizes.end()), c.pages);
  }
  // A job without items: start, no page, finish.
  const std::size_t pages = delivery->calls(kPage).size();
  ASSERT_TRUE(sender().uploadFullSnapshot(queuedJob(job("full", 4, {}))));
  EXPECT_EQ(delivery->calls(kPage).size(), pages);
  EXPECT_EQ(endpoints->changes().back(), (fakedelivery::CatalogChange{"full", 4, 0}));
}

TEST_F(CatalogUploadTest, FailuresEndTheUploadWithTheirTexts) {
  bind();
  const std::string image = storeImage("photo");
  struct Case {
    std::string name;
    std::string scriptPath;
    fakedelivery::Reply reply;
    std::string error;
    std::size_t starts;  // snapshot starts made
  };
  const std::vector<Case> cases = {
      // A reply to HEAD has no body to quote.
      {"head", kImages + image, {500, "boom"}, "server image HEAD 500: ", 0},
      {"put", kImages + image, {404, ""}, "", 0},  // HEAD says missing; the PUT is scripted next
      {"start",
       kStart,
       {200, R"({"ok":false,"session_id":"x"})"},
       "server catalog snapshot start rejected",
       1},
      {"empty start", kStart, {200, ""}, "server catalog snapshot start rejected", 1},
      {"page", kPage, {503, "busy"}, "server catalog HTTP 503: busy", 1},
  };
  std::size_t starts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delivery->script(c.scriptPath, c.reply);
    std::string expected = c.error;
    if (c.name == "put") {
      delivery->script(kImages + image, {507, "full"});
      expected = "server image PUT 507: full";
    }
    auto sent =
        sender().uploadFullSnapshot(queuedJob(job("full", 2, {product(1, {image}), product(2)})));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, expected);
    starts += c.starts;
    EXPECT_EQ(delivery->calls(kStart).size(), starts);
  }
  // A local file whose bytes do not match its name fails every time, before any request.
  const std::string forged = crypto::sha256Hex("other bytes");
  std::filesystem::create_directories(imagePath(server.dir.path(), forged).parent_path());
  std::ofstream(imagePath(server.dir.path(), forged)) << "tampered";
  auto sent = sender().uploadDelta(queuedJob(job("delta", 5, {product(1, {forged})})));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "local image hash mismatch: " + forged);
  EXPECT_TRUE(delivery->calls(kImages + forged).empty());
}

TEST_F(CatalogUploadTest, ADeltaIsOneRequestUnderItsSourceKey) {
  bind();
  ASSERT_TRUE(sender().uploadDelta(queuedJob(job("delta", 12, bareProducts(3), " ", ""))));
  auto deltas = delivery->calls(kDelta);
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].json.find("source_key")->asString(), "onec");
  EXPECT_EQ(deltas[0].json.find("provider")->asString(), " ");
  EXPECT_EQ(deltas[0].json.find("items")->asArray().size(), 3u);
  EXPECT_EQ(deltas[0].refused, "");
}

// A job file is written item by item and read item by item; its bytes stay those of the whole
// job encoded at once, and it reads back as it was written.
TEST(CatalogJobFileTest, HoldsTheBytesOfTheWholeJobAndReadsBackAsWritten) {
  testsupport::TempDir dir;
  clock::ManualClock clock;
  api2::Product tricky = product(7, {std::string(64, 'c')});
  tricky.name = "quote \" back \\ brackets ]}[{ , : \u0001 <&> \n тест";
  tricky.attributes.set("odd key \"]", json::Value::array({json::Value::object({{"}", "]"}})}));
  // Items larger than what the reader takes in at once, escapes and brackets at every offset.
  std::vector<api2::Product> large;
  for (int n = 0; n < 3; ++n) {
    api2::Product p = product(n);
    for (int i = 0; i < 70000 + n; ++i) p.name += "a\\\"]}{[ \u0411";
    large.push_back(std::move(p));
  }
  struct Case {
    std::string name;
    ServerCatalogJob job;
  };
  const std::vector<Case> cases = {
      {"items across reads", job("full", 2, large)},
      {"full", job("full", 9, {product(0), tricky, product(2, {std::string(64, 'd')})})},
      {"no items", job("delta", 4, {})},
      {"escapes in the fields",
       job("Full", 1, {product(3)}, "on\"ec <1C>\\", "retail\n\u0007\u2028")},
      {"negative revision", job("delta", -5, {product(4)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& file : listOutboxJobs(dir.path())) std::filesystem::remove(file);
    ASSERT_TRUE(writeServerCatalogJob(dir.path(), c.job, itemsOf(c.job.items), clock));
    const auto files = listOutboxJobs(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ServerCatalogJob written = c.job;
    written.current_revision = std::max<std::int64_t>(written.current_revision, 0);
    EXPECT_EQ(files::readFile(files[0]).value(), json::write(json::encode(written)));

    auto read = readOutboxJob(files[0]);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(json::write(json::encode(read->header)),
              json::write(json::encode(ServerCatalogJob{written.mode,
                                                        written.source,
                                                        written.configuration,
                                                        written.snapshot_revision,
                                                        written.current_revision,
                                                        {},
                                                        written.created_at})));
    EXPECT_EQ(read->itemCount, c.job.items.size());
    EXPECT_EQ(read->imageHashes, queuedJob(c.job).imageHashes);
    std::vector<api2::Product> items;
    for (int pass = 0; pass < 2; ++pass) {  // the items can be walked again
      items.clear();
      ASSERT_TRUE(read->items([&](const api2::Product& item) -> Result<void> {
        items.push_back(item);
        return {};
      }));
      EXPECT_EQ(json::write(json::encode(items)), json::write(json::encode(c.job.items)));
    }
  }
  EXPECT_EQ(queuedJob(cases[1].job).imageHashes,
            (std::vector<std::string>{std::string(64, 'c'), std::string(64, 'd')}));
}

TEST_F(CatalogUploadTest, AQueuedJobOfThousandsOfItemsSendsThePagesOfTheWholeList) {
  bind();
  const std::string held = storeImage("photo");
  endpoints->holdImage("photo");
  std::vector<api2::Product> items;
  for (int n = 0; n < 2345; ++n) {
    items.push_back(n % 100 == 0 ? product(n, {held, std::string(63, 'a')}) : product(n));
  }
  const ServerCatalogJob full = job("full", 11, items);
  CatalogUploader uploader(
      {.dataDir = server.dir.path(), .clock = &server.clock, .hub = nullptr, .loadConfig = {}});
  ASSERT_TRUE(uploader.enqueue(full));
  uploader.drain();

  ASSERT_EQ(delivery->calls(kImages + held).size(), 1u);  // one HEAD: the service holds it
  const auto starts = delivery->calls(kStart);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].json.find("product_count")->toInt64(), 2345);
  EXPECT_EQ(starts[0].json.find("session_id")->asString(), serverSessionID(full));
  // What the list itself gives, cut into pages of 500, with only the held image kept.
  for (api2::Product& item : items) {
    std::erase_if(item.images, [](const api2::Image& image) { return image.sha256.size() != 64; });
  }
  const auto pages = delivery->calls(kPage);
  ASSERT_EQ(pages.size(), 5u);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    const std::size_t from = i * 500;
    const std::vector<api2::Product> expected(
        items.begin() + from, items.begin() + std::min<std::size_t>(from + 500, items.size()));
    EXPECT_EQ(pages[i].json.find("page_no")->toInt64(), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(json::write(*pages[i].json.find("items")), json::write(json::encode(expected)));
  }
  EXPECT_EQ(delivery->calls(kFinish).size(), 1u);
  EXPECT_TRUE(listOutboxJobs(server.dir.path()).empty());
}

TEST_F(UploadQueueTest, DeltasGoBeforeFullsAndTheStatusFollows) {
  bind();
  ASSERT_TRUE(uploader.enqueue(job("delta", 7, bareProducts(1))));
  ASSERT_TRUE(uploader.enqueue(job("full", 6, bareProducts(2))));
  ASSERT_TRUE(uploader.enqueue(job("Delta", 5, bareProducts(3))));
  EXPECT_EQ(status().state, "pending");
  EXPECT_EQ(status().pendingJobs, 3);

  uploader.drain();
  EXPECT_EQ(endpoints->changes(), (std::vector<fakedelivery::CatalogChange>{
                                      {"delta", 5, 3}, {"delta", 7, 1}, {"full", 6, 2}}));
  EXPECT_EQ(jobFiles(), 0u);
  const auto done = status();
  EXPECT_EQ(done.state, "idle");
  EXPECT_EQ(done.lastMode, "full");
  EXPECT_EQ(done.lastRevision, 6);
  EXPECT_EQ(done.pendingJobs, 0);
  EXPECT_EQ(done.lastSuccessAt, "2024-01-01T00:00:00Z");
}

// A delta pushed again after its answer was lost, its job written, is owed once: while its job
// waits, once it was sent, and after a restart that finds its job waiting. Another change of
// the same revision is owed as ever.
TEST_F(UploadQueueTest, ADeltaPushedAgainAfterItsAnswerWasLostIsSentOnce) {
  bind();
  const auto push = [](CatalogUploader& to, std::int64_t revision, int n) {
    return to.queueDelta("onec", "retail23", revision, {product(n)});
  };
  ASSERT_TRUE(push(uploader, 7, 1));
  ASSERT_TRUE(push(uploader, 7, 1));
  EXPECT_EQ(jobFiles(), 1u);
  uploader.drain();
  ASSERT_TRUE(push(uploader, 7, 1));
  EXPECT_EQ(jobFiles(), 0u);
  uploader.drain();
  EXPECT_EQ(endpoints->changes(), (std::vector<fakedelivery::CatalogChange>{{"delta", 7, 1}}));

  ASSERT_TRUE(push(uploader, 8, 2));
  CatalogUploader restarted{{.dataDir = server.dir.path(),
                             .clock = &server.clock,
                             .hub = &server.hub(),
                             .loadConfig = [this] {
                               return Result<runtimecfg::RuntimeConfig>(server.config);
                             }}};
  ASSERT_TRUE(push(restarted, 8, 2));
  EXPECT_EQ(jobFiles(), 1u);
  server.clock.advance(std::chrono::seconds(1));  // a job of its own, written later
  ASSERT_TRUE(push(restarted, 8, 3));
  EXPECT_EQ(jobFiles(), 2u);
}

TEST_F(UploadQueueTest, AFailingFirstJobBacksOffAndHoldsTheQueue) {
  bind();
  ASSERT_TRUE(uploader.enqueue(job("delta", 1, bareProducts(1))));
  ASSERT_TRUE(uploader.enqueue(job("delta", 2, bareProducts(1))));
  std::size_t sent = 0;
  for (int pause : {90, 180, 360, 720}) {
    SCOPED_TRACE(pause);
    delivery->script(kDelta, {502, "gateway down"});
    uploader.drain();
    ASSERT_EQ(delivery->calls(kDelta).size(), ++sent);
    EXPECT_EQ(status().state, "error");
    EXPECT_EQ(status().lastError, "server catalog HTTP 502: gateway down");
    server.clock.advance(seconds(pause - 1));
    uploader.drain();  // too early: nothing is sent or written
    EXPECT_EQ(delivery->calls(kDelta).size(), sent);
    server.clock.advance(seconds(1));
  }
  uploader.drain();
  EXPECT_EQ(endpoints->changes().size(), 2u);
  EXPECT_EQ(status().state, "idle");
}

TEST_F(UploadQueueTest, WithoutABindingItWaitsAndUnreadableJobsAreSetAside) {
  // Jobs an earlier version queued while the store was not bound.
  const ServerCatalogJob waiting = job("delta", 3, bareProducts(1));
  ASSERT_TRUE(
      writeServerCatalogJob(server.dir.path(), waiting, itemsOf(waiting.items), server.clock));
  std::ofstream(serverCatalogOutboxDir(server.dir.path()) / "delta-00000000000000000001-1.json")
      << "{not json";
  uploader.drain();
  EXPECT_EQ(status().state, "waiting_server");
  EXPECT_EQ(status().lastError, "Corvel Delivery module is not bound");
  EXPECT_EQ(status().pendingJobs, 2);
  EXPECT_TRUE(delivery->calls().empty());

  bind();
  uploader.drain();
  EXPECT_TRUE(std::filesystem::exists(serverCatalogOutboxDir(server.dir.path()) /
                                      "delta-00000000000000000001-1.json.bad"));
  EXPECT_EQ(endpoints->changes().size(), 1u);
  EXPECT_EQ(status().state, "idle");
}

// A job file that does not read to its end is set aside before anything is sent, its photos
// included; the drain goes on with the next job.
TEST_F(UploadQueueTest, DamagedJobFilesAreSetAsideWithoutARequest) {
  bind();
  const std::string image = storeImage("photo");
  const std::string whole =
      json::write(json::encode(job("full", 3, {product(1, {image}), product(2, {image})}, "1C <")));
  const std::size_t inSecondItem = whole.find("\"p2\"") + 2;
  struct Case {
    std::string name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"cut in an item", whole.substr(0, inSecondItem)},
      {"cut after an escape", whole.substr(0, whole.find("\\u003c", 0) + 1)},
      {"cut before created_at", whole.substr(0, whole.find(",\"created_at\""))},
      {"trailing data", whole + "{}"},
      {"an item of the wrong kind", R"({"mode":"full","items":[{},5],"created_at":""})"},
      {"a field of the wrong kind", R"({"mode":"full","current_revision":"7","items":[]})"},
      {"a string never closed", R"({"mode":"full","items":[{"name":"open]}]})"},
      {"no object", "[]"},
      {"empty", ""},
  };
  const auto outbox = serverCatalogOutboxDir(server.dir.path());
  std::filesystem::create_directories(outbox);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(outbox / "full-00000000000000000003-1.json") << c.content;
    uploader.drain();
    EXPECT_TRUE(std::filesystem::exists(outbox / "full-00000000000000000003-1.json.bad"));
    std::filesystem::remove(outbox / "full-00000000000000000003-1.json.bad");
    EXPECT_EQ(status().state, "idle");
    EXPECT_FALSE(status().lastError.empty());
  }
  EXPECT_TRUE(delivery->calls().empty());
}

TEST_F(UploadQueueTest, AFullMakesTheDeltasQueuedDuringItsSendUpToItsRevisionNeedless) {
  bind();
  ASSERT_TRUE(uploader.enqueue(job("full", 8, bareProducts(2))));
  delivery->route(kFinish, fakedelivery::Credentials::connector, [&](const fakedelivery::Call&) {
    EXPECT_TRUE(uploader.enqueue(job("delta", 6, bareProducts(1))));
    EXPECT_TRUE(uploader.enqueue(job("delta", 9, bareProducts(1))));
    return fakedelivery::Reply{};
  });
  uploader.drain();
  auto deltas = delivery->calls(kDelta);
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].json.find("current_revision")->toInt64(), 9);
  EXPECT_EQ(jobFiles(), 0u);
}

TEST_F(UploadQueueTest, StoppingTheWorkerEndsASendTheServiceHolds) {
  bind();
  ASSERT_TRUE(uploader.enqueue(job("delta", 4, bareProducts(1))));
  // Held far longer than the test may take: only the stop can end the send.
  delivery->script(kDelta, {.status = 200, .body = "{}", .delay = std::chrono::minutes(10)});
  uploader.start();
  ASSERT_TRUE(delivery->waitForCalls(kDelta, 1));
  uploader.stop();
  EXPECT_EQ(status().state, "error");
  EXPECT_TRUE(status().lastError.ends_with(": aborted")) << status().lastError;
  EXPECT_EQ(jobFiles(), 1u);
}

TEST_F(UploadQueueTest, AJobsRequestsTogetherHaveTenMinutes) {
  bind();
  ASSERT_TRUE(uploader.enqueue(job("full", 5, bareProducts(3))));
  // The service takes ten minutes over the first page; the second is never sent.
  delivery->script(
      kStart, fakedelivery::jsonReply(
                  200, json::Value::object({{"ok", true}, {"session_id", "s"}, {"page_size", 2}})));
  delivery->route(kPage, fakedelivery::Credentials::connector, [&](const fakedelivery::Call&) {
    server.clock.advance(seconds(600));
    return fakedelivery::Reply{};
  });
  uploader.drain();
  EXPECT_EQ(delivery->calls(kPage).size(), 1u);
  EXPECT_TRUE(delivery->calls(kFinish).empty());
  EXPECT_EQ(status().state, "error");
  EXPECT_EQ(status().lastError, "context deadline exceeded");
  EXPECT_EQ(jobFiles(), 1u);

  // The next attempt has ten minutes of its own.
  server.clock.advance(seconds(90));
  delivery->route(kPage, fakedelivery::Credentials::connector);
  delivery->script(kFinish, {});
  delivery->script(
      kStart, fakedelivery::jsonReply(
                  200, json::Value::object({{"ok", true}, {"session_id", "s"}, {"page_size", 2}})));
  uploader.drain();
  EXPECT_EQ(delivery->calls(kFinish).size(), 1u);
  EXPECT_EQ(jobFiles(), 0u);
}

TEST_F(UploadQueueTest, ChangedPriceSlotsRepriceAndQueueAFullUpload) {
  bind();
  pushCatalog(server, token, 3, 12);
  server.config.price_type_1_id = "Retail";
  server.config.price_type_2_id = " OPT ";
  uploader.checkPriceSlots();
  ASSERT_EQ(jobFiles(), 1u);
  const auto queued = readOutboxJob(listOutboxJobs(server.dir.path())[0]).value();
  EXPECT_EQ(queued.header.mode, "full");
  EXPECT_EQ(queued.header.current_revision, 12);
  EXPECT_EQ(queued.itemCount, 3u);
  std::ifstream file(server.dir.path() / "DataHub" / "price-slots.signature");
  std::string signature((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(signature, crypto::sha256Hex("retail\nopt") + "\n");

  // The same types in other letter case and blanks change nothing.
  server.config.price_type_1_id = " RETAIL";
  server.config.price_type_2_id = "opt";
  uploader.checkPriceSlots();
  EXPECT_EQ(jobFiles(), 1u);
}

// A clock on which every reading of the steady time comes two minutes and a second after the
// one before: work that reads the time twice has taken longer than two minutes.
class LaggingClock final : public clock::Clock {
 public:
  clock::SystemTime now() const override { return clock::SystemTime(seconds(1704067200)); }
  clock::SteadyTime steadyNow() const override {
    return clock::SteadyTime(seconds(121) * ++reads_);
  }
  bool sleepUntil(clock::SteadyTime, std::stop_token stop) override {
    return !stop.stop_requested();
  }
  bool waitUntil(std::unique_lock<std::mutex>&, std::condition_variable_any&, clock::SteadyTime,
                 std::stop_token, const std::function<bool()>& ready) override {
    return ready();
  }

 private:
  mutable std::atomic<int> reads_{0};
};

TEST_F(UploadQueueTest, PriceSlotWorkPastTwoMinutesFailsTheCheckForTheNextStart) {
  bind();
  pushCatalog(server, token, 2, 12);
  server.config.price_type_1_id = "retail";
  LaggingClock lagging;
  CatalogUploader late(
      {.dataDir = server.dir.path(), .clock = &lagging, .hub = &server.hub(), .loadConfig = [this] {
         return Result<runtimecfg::RuntimeConfig>(server.config);
       }});
  late.checkPriceSlots();
  EXPECT_EQ(status().state, "error");
  EXPECT_EQ(status().lastError, "price slots: context deadline exceeded");
  EXPECT_EQ(jobFiles(), 0u);
  EXPECT_FALSE(std::filesystem::exists(server.dir.path() / "DataHub" / "price-slots.signature"));
}

TEST_F(UploadQueueTest, TheInitialFullUploadComesWhenTheServiceLacksTheNewestRevision) {
  bind();
  pushCatalog(server, token, 2, 40);
  struct Case {
    std::int64_t storedRevision;
    bool queued;
  };
  for (const Case& c : std::vector<Case>{{40, false}, {41, false}, {39, true}, {0, true}}) {
    SCOPED_TRACE(c.storedRevision);
    for (const auto& file : listOutboxJobs(server.dir.path())) std::filesystem::remove(file);
    managerstore::ServerCatalogStatus stored;
    stored.state = "idle";
    stored.lastRevision = c.storedRevision;
    ASSERT_TRUE(server.store().SetServerCatalogStatus(stored));
    uploader.ensureInitialFullUpload();
    EXPECT_EQ(jobFiles(), c.queued ? 1u : 0u);
    EXPECT_EQ(status().state, c.queued ? "pending" : "idle");
  }
  // A job already waiting: no second one.
  uploader.ensureInitialFullUpload();
  EXPECT_EQ(jobFiles(), 1u);
}

// A first start with both checks due: the initial check comes while the price-slot check is
// under way (held in its reading of the configuration), and the whole catalog is queued once.
TEST_F(UploadQueueTest, AStartWithBothChecksDueQueuesTheWholeCatalogOnce) {
  bind();
  pushCatalog(server, token, 3, 12);
  for (const auto& file : listOutboxJobs(server.dir.path())) std::filesystem::remove(file);
  managerstore::ServerCatalogStatus neverSent;
  neverSent.state = "idle";
  ASSERT_TRUE(server.store().SetServerCatalogStatus(neverSent));
  server.config.price_type_1_id = "retail";
  std::promise<void> reading;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  CatalogUploader starting(
      {.dataDir = server.dir.path(), .clock = &server.clock, .hub = &server.hub(), .loadConfig = [&] {
         reading.set_value();
         released.wait();
         return Result<runtimecfg::RuntimeConfig>(server.config);
       }});

  auto priceSlots = std::async(std::launch::async, [&] { starting.checkPriceSlots(); });
  reading.get_future().wait();
  starting.ensureInitialFullUpload();
  server.clock.advance(std::chrono::seconds(1));  // the re-pricing takes its time
  release.set_value();
  priceSlots.get();

  ASSERT_EQ(jobFiles(), 1u);
  EXPECT_EQ(readOutboxJob(listOutboxJobs(server.dir.path())[0]).value().header.mode, "full");
  EXPECT_EQ(status().state, "pending");
  EXPECT_TRUE(std::filesystem::exists(server.dir.path() / "DataHub" / "price-slots.signature"));
}

// A full job, once written, leaves in the folder only what it does not cover: later deltas.
TEST_F(UploadQueueTest, AFullRemovesTheOlderJobsItCovers) {
  bind();
  ASSERT_TRUE(uploader.enqueue(job("full", 4, bareProducts(2))));
  for (int revision : {5, 6, 9}) {
    ASSERT_TRUE(uploader.enqueue(job("delta", revision, bareProducts(1))));
  }
  server.clock.advance(seconds(1));
  ASSERT_TRUE(uploader.enqueue(job("full", 6, bareProducts(3))));
  std::vector<std::string> left;
  for (const auto& file : listOutboxJobs(server.dir.path())) {
    const ServerCatalogJob header = readOutboxJob(file).value().header;
    left.push_back(header.mode + "-" + std::to_string(header.current_revision));
  }
  EXPECT_EQ(left, (std::vector<std::string>{"delta-9", "full-6"}));
  EXPECT_EQ(status().pendingJobs, 2);
  EXPECT_TRUE(delivery->calls().empty());
}

// A job that cannot be written leaves the service without what it held: the whole catalog is
// owed, on disk, so the push it came from is kept all the same, and the next delta goes with
// that full instead of going out alone.
TEST_F(UploadQueueTest, AJobTheDiskRefusesIsMadeGoodByTheWholeCatalog) {
  bind();
  pushCatalog(server, token, 3, 12);
  refuseJobFiles(server.dir.path());
  EXPECT_TRUE(uploader.enqueue(job("delta", 12, bareProducts(1))));
  EXPECT_EQ(status().state, "error");
  allowJobFiles(server.dir.path());
  ASSERT_TRUE(uploader.enqueue(job("delta", 13, bareProducts(1))));
  uploader.drain();
  EXPECT_EQ(endpoints->changes(), (std::vector<fakedelivery::CatalogChange>{{"full", 12, 3}}));
  EXPECT_EQ(status().state, "idle");
}

// A store that is not bound keeps no copies of its catalog that nobody sends: it owes the
// service one full upload, which is queued from the DataHub catalog once the binding is
// complete, before anything else.
class UnboundUploadTest : public UploadQueueTest {
 protected:
  void SetUp() override {
    UploadQueueTest::SetUp();
    pushCatalog(server, token, 3, 12);
    ASSERT_TRUE(uploader.enqueue(job("full", 12, bareProducts(3))));
    for (int revision : {13, 14}) {
      ASSERT_TRUE(uploader.enqueue(job("delta", revision, bareProducts(1))));
    }
    ASSERT_TRUE(uploader.enqueue(job("full", 14, bareProducts(3))));
    uploader.ensureInitialFullUpload();
    uploader.drain();
    EXPECT_EQ(jobFiles(), 0u);
    const auto owed = status();
    EXPECT_EQ(owed.state, "waiting_server");
    EXPECT_EQ(owed.lastMode, "full");
    EXPECT_EQ(owed.lastRevision, 0);
    EXPECT_EQ(owed.lastError, "Corvel Delivery module is not bound");
    EXPECT_EQ(owed.pendingJobs, 0);
    EXPECT_TRUE(delivery->calls().empty());
  }

  // The service got the catalog once, whole, and nothing is left to send.
  void expectOneFullOfTheCatalog(CatalogUploader& worker) {
    EXPECT_EQ(endpoints->changes(), (std::vector<fakedelivery::CatalogChange>{{"full", 12, 3}}));
    EXPECT_EQ(jobFiles(), 0u);
    EXPECT_EQ(status().state, "idle");
    EXPECT_EQ(status().lastRevision, 12);
    worker.drain();
    EXPECT_EQ(endpoints->changes().size(), 1u);
  }
  void expectOneFullOfTheCatalog() { expectOneFullOfTheCatalog(uploader); }
};

TEST_F(UnboundUploadTest, TheNextDrainAfterTheBindingQueuesTheFull) {
  bind();
  uploader.drain();
  expectOneFullOfTheCatalog();
}

// The catalog holds the delta already; the service, lacking the catalog, could not apply it.
TEST_F(UnboundUploadTest, ADeltaPushedOnceBoundGoesWithTheFull) {
  bind();
  ASSERT_TRUE(uploader.enqueue(job("delta", 15, bareProducts(1))));
  EXPECT_EQ(jobFiles(), 0u);
  uploader.drain();
  expectOneFullOfTheCatalog();
}

// The owed full is a fact of its own: whatever status a failure writes meanwhile, and across a
// restart of the connector (the parameter), the next delta does not go out alone in its place
// and the service gets the whole catalog.
class OwedFullTest : public UnboundUploadTest, public ::testing::WithParamInterface<bool> {
 protected:
  // A delta, then the worker's drains and its start-up check, by a restarted connector when the
  // parameter asks for one.
  void pushDeltaAndDeliver() {
    std::optional<CatalogUploader> restarted;
    if (GetParam()) {
      restarted.emplace(CatalogUploaderContext{.dataDir = server.dir.path(),
                                               .clock = &server.clock,
                                               .hub = &server.hub(),
                                               .loadConfig = {}});
    }
    CatalogUploader& worker = restarted ? *restarted : uploader;
    ASSERT_TRUE(worker.enqueue(job("delta", 15, bareProducts(1))));
    worker.drain();
    worker.ensureInitialFullUpload();
    worker.drain();
    expectOneFullOfTheCatalog(worker);
  }
};

TEST_P(OwedFullTest, AFailedPriceSlotCheckLeavesItOwed) {
  server.config.price_type_1_id = "retail";
  LaggingClock lagging;  // the re-pricing takes longer than its two minutes
  CatalogUploader late(
      {.dataDir = server.dir.path(), .clock = &lagging, .hub = &server.hub(), .loadConfig = [this] {
         return Result<runtimecfg::RuntimeConfig>(server.config);
       }});
  late.checkPriceSlots();
  ASSERT_EQ(status().state, "error");
  bind();
  pushDeltaAndDeliver();
}

TEST_P(OwedFullTest, AFullTheDiskRefusesAtTheBindingStaysOwed) {
  bind();
  refuseJobFiles(server.dir.path());
  uploader.drain();
  EXPECT_EQ(status().state, "error");
  EXPECT_EQ(status().lastMode, "full");
  EXPECT_TRUE(delivery->calls().empty());
  allowJobFiles(server.dir.path());
  server.clock.advance(seconds(90));  // a refused full is tried again after a pause
  pushDeltaAndDeliver();
}

INSTANTIATE_TEST_SUITE_P(Restarted, OwedFullTest, ::testing::Bool());

TEST_F(DeliveryTest, APushedCatalogReachesTheServiceThroughTheWorker) {
  GatewayServer own({.countUploads = false});
  const std::string ownToken = own.pairClient("kassa-2");
  bindAt(own.dir.path());
  own.gateway->start();
  pushCatalog(own, ownToken, 30, 7);
  // The queueing task wakes the worker, which sends at once: the clock need not move.
  ASSERT_TRUE(delivery->waitForCalls(std::string(fakedelivery::kSnapshotFinishPath), 1));
  // The finish is counted when it arrives; a stop before its reply reaches the worker would
  // abort the send. "ok" is written then, "idle" once the drain finds the folder empty.
  const auto delivered = [&] {
    const auto status = own.store().ServerCatalogStatus();
    return status.state == "ok" || status.state == "idle";
  };
  testsupport::eventually(delivered);
  own.gateway->stop();

  const auto catalog = endpoints->catalog();
  ASSERT_EQ(catalog.size(), 30u);
  EXPECT_EQ(priceText(catalog.at("p29")), "12.50");
  const auto status = own.store().ServerCatalogStatus();
  EXPECT_TRUE(status.state == "ok" || status.state == "idle") << status.state;
  EXPECT_EQ(status.lastRevision, 7);
}

}  // namespace
}  // namespace scanlume::storegateway
