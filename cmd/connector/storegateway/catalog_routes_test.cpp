// Catalog pushes: snapshot sessions, deltas and the price slots, over a real DataHub catalog.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/connector/storegateway/test_support.h"
#include "internal/files/files.h"

namespace scanlume::storegateway {
namespace {

using testing::Call;
using testing::GatewayServer;
using testing::Reply;

// One product with one barcode and two prices.
json::Value catalogItem(int n, std::int64_t revision = 1, std::string retail = "89.90") {
  const std::string id = "p" + std::to_string(n);
  // The wholesale price stands first and the retail type is spelled "RETAIL", so reading 89.90
  // back shows that the configured slot was matched, whatever the letter case, and not just the
  // first price taken. The barcode is "460" and the number: 1 gives 4601, 11 gives 46011.
  return json::Value::object(
      {{"external_id", id},
       {"revision", revision},
       {"name", "Товар " + std::to_string(n)},
       {"base_unit", "шт"},
       {"variants",
        json::Value::array({json::Value::object(
            {{"characteristic_id", ""},
             {"barcodes", json::Value::array({"460" + std::to_string(n)})},
             {"prices", json::Value::array({json::Value::object({{"price_type_id", "opt"},
                                                                 {"price_type", "Оптовая"},
                                                                 {"value", "70.00"}}),
                                            json::Value::object({{"price_type_id", "RETAIL"},
                                                                 {"price_type", "Розничная"},
                                                                 {"value", retail}})})}})})}});
}

// Products with nothing but their id: pages of the largest sizes stay cheap to write.
json::Value bareItems(int count) {
  json::Array list;
  for (int n = 0; n < count; ++n) {
    list.push_back(
        json::Value::object({{"external_id", "p" + std::to_string(n)}, {"revision", 1}}));
  }
  return json::Value(std::move(list));
}

// Items from 4 with a count of 4 are p4 to p7. Tests give their pages separate ranges so that the
// totals add up.
json::Value items(int from, int count) {
  json::Array list;
  for (int n = from; n < from + count; ++n) list.push_back(catalogItem(n));
  return json::Value(std::move(list));
}

// Gives each test its own gateway with one paired client, and helpers that send the three snapshot
// calls. Their token argument lets a test act as another client; left empty, it means kassa-1.
class CatalogRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lower case, against the "RETAIL" of the items.
    server_.config.price_type_1_id = "retail";
    token_ = server_.pairClient("kassa-1");
  }

  Reply post(const std::string& path, const json::Value& body, const std::string& token = "") {
    return server_.as(token.empty() ? token_ : token, {"POST", path, json::write(body)});
  }
  // Starts with current revision 9, above the 5 that finish sends, so a test can tell which of the
  // two was kept. On failure it records the error and returns an empty id instead of ending the
  // test.
  std::string start(const std::string& token = "") {
    Reply reply =
        post("catalog/snapshot/start",
             json::Value::object({{"snapshot_revision", 3}, {"current_revision", 9}}), token);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply["session_id"].isString() ? reply["session_id"].asString() : "";
  }
  Reply page(const std::string& session, const json::Value& list, const std::string& token = "") {
    return post("catalog/snapshot/page",
                json::Value::object({{"session_id", session}, {"items", list}}), token);
  }
  Reply finish(const std::string& session, const std::string& token = "") {
    return post("catalog/snapshot/finish",
                json::Value::object({{"session_id", session}, {"current_revision", 5}}), token);
  }
  // Gives an empty text when the barcode has no price in the live catalog, so a test can also
  // assert that a product is not live yet.
  std::string retailPrice(const std::string& barcode) {
    auto hit = server_.catalog().Lookup(barcode);
    // The message is built only when the expectation fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(hit) << hit.error().message;
    return hit && hit->PriceFound ? hit->RetailPrice : "";
  }

  GatewayServer server_;
  std::string token_;
};

TEST_F(CatalogRoutesTest, SnapshotOfThreePagesThenADelta) {
  // Sends no source_key, so the gateway has to compose one, which is checked after the finish.
  Reply started = post("catalog/snapshot/start", json::Value::object({{"current_revision", 9}}));
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started["page_size"], json::Value(500));
  // The test clock stands at midnight, and a session takes pages for 15 minutes.
  EXPECT_EQ(started["expires_at"], json::Value("2024-01-01T00:15:00Z"));
  const std::string session = started["session_id"].asString();
  EXPECT_EQ(session.size(), 43u);

  // The pages hold p0 to p3, p4 to p7 and p8 to p11, so the totals run 4, 8, 12.
  for (int p = 0; p < 3; ++p) {
    Reply reply = page(session, items(p * 4, 4));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply["accepted"], json::Value(4));
    EXPECT_EQ(reply["total"], json::Value((p + 1) * 4));
  }
  // Nothing is live before the finish.
  EXPECT_EQ(retailPrice("4601"), "");

  Reply finished = finish(session);
  ASSERT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(finished["products"], json::Value(12));
  // The start's revision 9 stands over the finish's 5.
  EXPECT_EQ(finished["current_revision"], json::Value(9));
  EXPECT_EQ(finished.at({"catalog", "ready"}), json::Value(true));
  EXPECT_EQ(finished.at({"catalog", "source"}), json::Value("onec"));
  EXPECT_EQ(server_.catalog().SourceKey(), "onec:retail23:kassa-1");
  // One upload with all 12 items: the session gathers its pages and hands them over once, at the
  // finish.
  EXPECT_EQ(server_.fullUploads, std::vector<std::size_t>{12});
  // The configured price type, not the first price of the list, is the main price.
  EXPECT_EQ(retailPrice("4601"), "89.90");
  // Product 11 came with the last page, so both the first and the last page went live.
  EXPECT_EQ(retailPrice("46011"), "89.90");

  // Sends product 1 again with a newer revision and another price, this time straight to the live
  // catalog.
  Reply delta =
      post("catalog/delta",
           json::Value::object({{"current_revision", 12},
                                {"items", json::Value::array({catalogItem(1, 12, "99.00")})}}));
  ASSERT_EQ(delta.status, 200) << delta.body;
  EXPECT_EQ(delta.json,
            json::Value::object({{"accepted", 1}, {"current_revision", 12}, {"ok", true}}));
  EXPECT_EQ(retailPrice("4601"), "99.00");
  EXPECT_EQ(server_.catalog().Status().CurrentRevision, 12);
  // The delta's revision is recorded in the store's source profile as well as in the catalog.
  EXPECT_EQ(server_.store().SourceProfile()->sourceRevision, 12);

  // The session is gone after its finish.
  EXPECT_EQ(page(session, items(0, 1)).detail(), "snapshot_session_not_found");
}

// The DataHub catalog was put back from its previous full (its file was found damaged), as the
// catalog records it: the 1C side's deltas are refused with the reason until it sends a full,
// which is then taken as any other, and deltas after it.
TEST_F(CatalogRoutesTest, ACatalogPutBackTakesNoDeltaUntilAFullLands) {
  // An ordinary full first, so that a live price of 89.90 exists for the refused delta to leave
  // alone.
  const std::string session = start();
  ASSERT_EQ(page(session, items(0, 4)).status, 200);
  ASSERT_EQ(finish(session).status, 200);
  // The record is written by hand beside the catalog file instead of damaging a real database. Its
  // two revisions and its cause come back in the refusal below.
  ASSERT_TRUE(files::writeFileAtomic(
      managerstore::CatalogDBPath(server_.dir.path().string()) + ".put-back",
      R"({"from_revision":12,"to_revision":5,"cause":"quick_check: page 7","damaged_copy":""})",
      0644));
  auto delta = [&](int revision) {
    return post("catalog/delta",
                json::Value::object(
                    {{"current_revision", revision},
                     {"items", json::Value::array({catalogItem(1, revision, "99.00")})}}));
  };
  Reply refused = delta(13);
  // Answered with 500 and not 400: the delta itself is valid, it is the catalog that cannot take
  // it.
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.detail(),
            "catalog put back from revision 12 to revision 5, a full catalog is needed: "
            "quick_check: page 7");
  EXPECT_NE(retailPrice("4601"), "99.00");

  const std::string full = start();
  ASSERT_EQ(page(full, items(0, 4)).status, 200);
  Reply finished = finish(full);
  ASSERT_EQ(finished.status, 200) << finished.body;
  // The new full cleared the recorded reason, which is why the delta after it is taken.
  EXPECT_EQ(finished.at({"catalog", "last_error"}), json::Value(""));
  Reply taken = delta(14);
  EXPECT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(retailPrice("4601"), "99.00");
}

// All cases run while one session is open, and the last step checks that the refusals left it
// usable and empty.
TEST_F(CatalogRoutesTest, RequestsOutsideTheLimitsAreRefused) {
  const std::string session = start();
  struct Case {
    const char* name;
    std::string path;
    json::Value body;
    int status;
    const char* detail;
  } cases[] = {
      {"negative snapshot revision", "catalog/snapshot/start",
       json::Value::object({{"snapshot_revision", -1}}), 400, "invalid_revision"},
      {"start not an object", "catalog/snapshot/start", json::Value("x"), 400, "invalid_json"},
      {"page with items of the wrong kind", "catalog/snapshot/page",
       json::Value::object({{"session_id", session}, {"items", "x"}}), 400, "invalid_json"},
      {"page of 1001 items", "catalog/snapshot/page",
       json::Value::object({{"session_id", session}, {"items", bareItems(1001)}}), 413,
       "too_many_items"},
      {"delta of 1001 items", "catalog/delta", json::Value::object({{"items", bareItems(1001)}}),
       413, "too_many_items"},
      {"unknown session", "catalog/snapshot/page",
       json::Value::object({{"session_id", "nope"}, {"items", items(0, 1)}}), 404,
       "snapshot_session_not_found"},
  };
  for (const Case& c : cases) {
    // Names the case in the failure output, since all of them share the same two expectations.
    SCOPED_TRACE(c.name);
    Reply reply = post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.detail(), c.detail);
  }
  // Exactly 1000 items are still accepted. The total of 1000 also shows that no refused page left
  // items in the session.
  Reply full = page(session, bareItems(1000));
  EXPECT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full["total"], json::Value(1000));
}

TEST_F(CatalogRoutesTest, AnExpiredSessionTakesNoPagesButCanBeFinished) {
  const std::string session = start();
  ASSERT_EQ(page(session, items(0, 2)).status, 200);
  // Exactly 15 minutes after the start is still within the lifetime.
  server_.clock.advance(std::chrono::seconds(900));
  EXPECT_EQ(page(session, items(2, 1)).status, 200);
  // At 901 seconds the session counts as expired for pages.
  server_.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(page(session, items(3, 1)).detail(), "snapshot_session_not_found");
  Reply finished = finish(session);
  EXPECT_EQ(finished.status, 200) << finished.body;
  // Two items from the first page and one from the page at 900 seconds; the page refused at 901
  // adds nothing.
  EXPECT_EQ(finished["products"], json::Value(3));
}

TEST_F(CatalogRoutesTest, SessionsBelongToTheirClientAndANewStartAbortsTheOld) {
  const std::string other = server_.pairClient("kassa-2");
  const std::string mine = start();
  ASSERT_EQ(page(mine, items(0, 2)).status, 200);
  EXPECT_EQ(page(mine, items(2, 1), other).detail(), "snapshot_session_not_found");
  // A finish with the wrong token must not remove the session, otherwise the owner's finish on the
  // next step would fail.
  EXPECT_EQ(finish(mine, other).detail(), "snapshot_session_not_found");
  EXPECT_EQ(finish(mine).status, 200);

  const std::string first = start();
  // The second start comes from another client and still ends the first session, because all
  // snapshots of the catalog share one file.
  const std::string second = start(other);
  EXPECT_EQ(page(first, items(0, 1)).detail(), "snapshot_session_not_found");
  EXPECT_EQ(page(second, items(0, 1), other).status, 200);
}

TEST_F(CatalogRoutesTest, ADeltaWithABadRevisionStoresNothing) {
  // Product 1 is valid and product 2 has revision 0. A product count of 0 afterwards shows that
  // the delta is applied whole or not at all.
  Reply bad = post(
      "catalog/delta",
      json::Value::object({{"current_revision", 4},
                           {"items", json::Value::array({catalogItem(1, 4), catalogItem(2, 0)})}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.detail(), "delta product p2 has invalid revision 0");
  EXPECT_EQ(server_.catalog().Status().ProductCount, 0);

  // A negative current revision is taken as it is, also by the source profile.
  Reply negative = post("catalog/delta", json::Value::object({{"current_revision", -1}}));
  EXPECT_EQ(negative.status, 200) << negative.body;
  EXPECT_EQ(server_.store().SourceProfile()->sourceRevision, -1);
}

// Sends four pages, a finish and a new start at the same moment. Which of them succeed depends on
// timing, so the test accepts success or one of the two session errors, and repeats the round five
// times to meet different orders.
TEST_F(CatalogRoutesTest, PagesRacingTheFinishOrAnotherStartFailCleanly) {
  for (int round = 0; round < 5; ++round) {
    // Also aborts whatever session the previous round left open.
    const std::string session = start();
    // Sized before the threads begin: each thread writes only its own element, and the replies are
    // read after the join, so no lock is needed.
    std::vector<Reply> replies(6);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      senders.emplace_back([&, i] {
        // Thread 3 finishes and thread 4 starts a new session; the others send p0 to p9, p10 to
        // p19, p20 to p29 and p50 to p59. start() returns only an id, so its outcome is wrapped as
        // status 200, or 0 when the id is empty.
        replies[i] = i == 3   ? finish(session)
                     : i == 4 ? Reply{start().empty() ? 0 : 200, {}, {}, {}}
                              : page(session, items(static_cast<int>(i) * 10, 10));
      });
    }
    for (std::thread& t : senders) t.join();
    for (const Reply& reply : replies) {
      // Status 0 is passed over because start() has already recorded that failure itself.
      if (reply.status == 200 || reply.status == 0) continue;
      // "Not found" means that the session had left the table before the lookup, "closed" that it
      // was found but closed before the request could lock it.
      EXPECT_TRUE(reply.detail() == "snapshot_session_not_found" ||
                  reply.detail() == "snapshot_session_closed")
          << reply.status << " " << reply.body;
    }
  }
}

}  // namespace
}  // namespace scanlume::storegateway
