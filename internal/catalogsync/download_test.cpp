/*
 * Calls the item and source checks directly, then drives whole sync passes of a worker against a
 * fake 1C service held by Harness. A test changes the service's catalog or one of its replies,
 * runs a pass and reads the outcome from the worker's phase and error, from lookups and from the
 * recorded calls. Snapshot faults share one harness and are cleared between rounds, while delta
 * faults get a fresh one each. Two rules are pinned: a failed rebuild leaves a matching live
 * catalog answering, and a delta batch is stored before it is acknowledged.
 */
#include "internal/catalogsync/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "internal/catalogsync/worker_test_support.h"
#include "internal/log/log.h"

namespace scanlume::catalogsync {
namespace {

using testing::Harness;
using testing::sampleProducts;

TEST(ValidateItem, Table) {
  struct Case {
    std::string name;
    bool fromDelta;
    std::function<void(api2::Product&)> edit;
    std::string want;  // "" passes
  };
  // Each edit breaks one property of an otherwise valid item, so the message can only stem from
  // that property. The snapshot row clears revision and token to show that these count in a delta
  // alone.
  const Case cases[] = {
      {"snapshot item", false, [](api2::Product&) {}, ""},
      {"blank id", false, [](api2::Product& p) { p.external_id = " \t"; },
       "API product external_id is empty"},
      {"snapshot ignores revision and token", false,
       [](api2::Product& p) {
         p.revision = 0;
         p.change_token.clear();
       },
       ""},
      {"delta revision 0", true, [](api2::Product& p) { p.revision = 0; },
       "delta product item-1 has invalid revision 0"},
      {"delta without token", true, [](api2::Product& p) { p.change_token = " "; },
       "delta product item-1 has empty change_token"},
      {"price_found without price", false,
       [](api2::Product& p) { (*p.variants)[0].retail_price = {"  "}; },
       "product item-1 has price_found=true without retail_price"},
      {"deleted item is not checked for prices", true,
       [](api2::Product& p) {
         p.deleted = true;
         (*p.variants)[0].retail_price = {};
       },
       ""},
  };
  for (const Case& c : cases) {
    // Built as a change with revision 3, which satisfies both modes; a fresh item per case keeps
    // edits from adding up.
    api2::Product item = fake1c::asChange(fake1c::sampleProduct(1), 3);
    c.edit(item);
    const auto got = validateItem(c.fromDelta, item);
    EXPECT_EQ(got ? "" : got.error().message, c.want) << c.name;
  }
}

TEST(SameSource, TrimsAndIgnoresCase) {
  EXPECT_TRUE(sameSource("Store A", "store a"));
  EXPECT_TRUE(sameSource(" Магазин 1 ", "МАГАЗИН 1"));
  EXPECT_TRUE(sameSource("Store A", ""));
  EXPECT_FALSE(sameSource("Store A", "Store B"));
  // Blanks are not the empty source: only "" stands for a reply that names none.
  EXPECT_FALSE(sameSource("Store A", " "));
}

// One way a snapshot can go wrong, set up on a service whose live catalog is current and asks
// for a rebuild; the failed rebuild must leave the live catalog answering.
struct SnapshotFault {
  std::string name;
  std::function<void(Harness&)> setup;
  // The exact text expected both as the worker's last error and as the one kept in the store.
  std::string want;
};

// Every fault in turn on one harness whose live catalog is current and which asks for a rebuild;
// each failed rebuild must leave the live catalog answering and nothing of itself on disk.
void expectLiveCatalogKept(std::span<const SnapshotFault> faults) {
  Harness h;
  h.syncOK();
  // Counts on across the faults, because no pass succeeds between them and the worker's failure
  // count is not reset.
  int failures = 0;
  for (const SnapshotFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // The service now offers items 100 to 102, none of them in the live catalog, so a lookup of
    // 100 would reveal a rebuild that leaked through.
    h.service.setCatalog(sampleProducts(100, 3));
    h.service.clearFaults();
    h.swapFault = nullptr;
    // Undoes the page size a previous fault may have set and asks for a rebuild, without which the
    // current catalog would not be downloaded again.
    h.service.editStatus([](api2::Status& s) {
      s.max_page_size = 0;
      s.full_resync_required = true;
    });
    // Must follow the resets above, which would otherwise wipe the fault out.
    fault.setup(h);
    h.worker->runOnce();

    EXPECT_EQ(h.worker->phase(), "full_snapshot_error");
    EXPECT_EQ(h.lastError(), fault.want);
    EXPECT_EQ(h.worker->failureCount(), ++failures);
    // Ready, the old price and the missing new item together show that lookups still use the
    // former catalog.
    EXPECT_TRUE(h.worker->Ready());
    EXPECT_EQ(h.priceOf(0), "100.50");
    EXPECT_FALSE(h.finds(100));
    EXPECT_FALSE(h.snapshotLeftBehind());
    EXPECT_EQ(h.storedError(), fault.want);
  }
}

// Adapts an edit of the reply to the service's hook, whose first argument is dropped. The edit is
// copied into the hook, so it may outlive the caller's lambda.
void tamper(Harness& h, const std::string& path, std::function<void(json::Object&)> edit) {
  h.service.tamper(path, [edit](int, json::Object& reply) { edit(reply); });
}

// Needs the key to be present: the result of find is dereferenced unchecked.
json::Value& at(json::Object& reply, std::string_view key) {
  return *reply.find(key);
}
std::int64_t intAt(json::Object& reply, std::string_view key) {
  return at(reply, key).toInt64().value();
}

TEST(FullSnapshot, StartFailuresKeepTheLiveCatalog) {
  // These faults strike before a snapshot is begun. A negative limit is refused whether it comes
  // from the status or from the session.
  const SnapshotFault faults[] = {
      {"negative session page size",
       [](Harness& h) {
         tamper(h, "/sync/full/start", [](auto& r) { r.set("max_page_size", -1); });
       },
       "snapshot returned invalid max_page_size"},
      {"negative status page size",
       [](Harness& h) { h.service.editStatus([](api2::Status& s) { s.max_page_size = -5; }); },
       "snapshot returned invalid max_page_size"},
      {"start source",
       [](Harness& h) {
         tamper(h, "/sync/full/start", [](auto& r) { r.set("source", "Другой"); });
       },
       "snapshot source changed"},
      {"blank session",
       [](Harness& h) { tamper(h, "/sync/full/start", [](auto& r) { r.set("session_id", " "); }); },
       "snapshot start returned empty session_id"},
      {"negative total",
       [](Harness& h) {
         tamper(h, "/sync/full/start", [](auto& r) { r.set("total_products", -1); });
       },
       "snapshot start returned negative total_products"},
      {"start refused",
       [](Harness& h) {
         // Swaps the whole reply instead of editing a field: HTTP 200 with success=false has to
         // fail just like an error status.
         h.service.replaceReplies("/sync/full/start",
                                  {200, "application/json", R"({"success":false})", {}});
       },
       "API full/start returned success=false"},
  };
  expectLiveCatalogKept(faults);
}

TEST(FullSnapshot, PageFailuresKeepTheLiveCatalog) {
  // Wraps an edit as a setup that applies it to the page replies, so a row names only the field it
  // spoils.
  auto onPage = [](std::function<void(json::Object&)> edit) {
    return [edit](Harness& h) { tamper(h, "/sync/full/page", edit); };
  };
  const SnapshotFault faults[] = {
      {"next cursor", onPage([](auto& r) { r.set("next_cursor", intAt(r, "next_cursor") + 1); }),
       "snapshot next_cursor does not match rows_in_page"},
      {"cursor", onPage([](auto& r) { r.set("cursor", 1); }),
       "snapshot cursor sequence is invalid"},
      {"cursor going back", onPage([](auto& r) { r.set("next_cursor", -1); }),
       "snapshot cursor sequence is invalid"},
      {"rows", onPage([](auto& r) { r.set("rows_in_page", 2); }),
       "snapshot rows_in_page does not match items"},
      {"source", onPage([](auto& r) { r.set("source", "Другой"); }),
       "snapshot page source changed"},
      {"session",
       onPage([](auto& r) { r.set("session_id", at(r, "session_id").asString() + "x"); }),
       "snapshot session or revision changed"},
      {"revision", onPage([](auto& r) { r.set("snapshot_revision", 99); }),
       "snapshot session or revision changed"},
      {"total", onPage([](auto& r) { r.set("total_products", 4); }),
       "snapshot total_products changed"},
      {"empty page with more", onPage([](auto& r) {
         // Cursor, row count and next cursor are kept consistent at 0, so the page passes
         // checkPage and fails on has_more alone.
         r.set("items", json::Value::array());
         r.set("rows_in_page", 0);
         r.set("next_cursor", 0);
         r.set("has_more", true);
       }),
       "snapshot returned empty page with has_more=true"},
      {"invalid item",
       [](Harness& h) {
         // The second product of a catalog starting at 100 is item-101, the id the message must
         // name.
         auto items = sampleProducts(100, 3);
         (*items[1].variants)[0].retail_price = {};
         h.service.setCatalog(items);
       },
       "product item-101 has price_found=true without retail_price"},
      {"duplicate on a later page",
       [](Harness& h) {
         auto items = sampleProducts(100, 3);
         // The leading blank makes the id differ as text but equal once trimmed. With pages of 2
         // the repeat falls on the second page, so the set of seen ids has to span pages. The
         // message shows the id untrimmed, hence its two spaces.
         items[2].external_id = " item-100";
         h.service.setCatalog(items);
         h.service.editStatus([](api2::Status& s) { s.max_page_size = 2; });
       },
       "duplicate snapshot external_id  item-100"},
      {"write of a page while the next one is fetched",
       [](Harness& h) {
         auto items = sampleProducts(100, 3);
         // The hash passes validateItem and is refused by the store while writing. With pages of
         // 1, item-101 is item 0 of the second page and the third page is already being fetched,
         // so the failure must also stop and await that fetch.
         items[1].images[0].sha256 = "not a hash";
         h.service.setCatalog(items);
         h.service.editStatus([](api2::Status& s) { s.max_page_size = 1; });
       },
       "snapshot item=0 external_id=item-101: invalid image sha256 product=item-101 image=0"},
      {"count",
       [](Harness& h) {
         // Both replies announce 4, otherwise the per-page comparison would fail first. Three
         // products arrive, and only the final tally notices.
         tamper(h, "/sync/full/start", [](auto& r) { r.set("total_products", 4); });
         tamper(h, "/sync/full/page", [](auto& r) { r.set("total_products", 4); });
       },
       "snapshot count mismatch: received=3 cursor=3 expected=4"},
      {"plain-text 503",
       [](Harness& h) {
         h.service.replaceReplies("/sync/full/page",
                                  {503, "text/plain", "Service Unavailable", {}});
       },
       "HTTP 503: Service Unavailable"},
  };
  expectLiveCatalogKept(faults);
}

TEST(FullSnapshot, FinishAndSwapFailuresKeepTheLiveCatalog) {
  // Here the pages are downloaded and written in full, so the finished but unconfirmed snapshot is
  // what has to be dropped.
  auto onFinish = [](std::function<void(json::Object&)> edit) {
    return [edit](Harness& h) { tamper(h, "/sync/full/finish", edit); };
  };
  const SnapshotFault faults[] = {
      {"not completed", onFinish([](auto& r) { r.set("completed", false); }),
       "snapshot finish was not confirmed"},
      {"other revision", onFinish([](auto& r) { r.set("snapshot_revision", 2); }),
       "snapshot finish was not confirmed"},
      {"source", onFinish([](auto& r) { r.set("source", "Другой"); }),
       "snapshot finish source changed"},
      {"session", onFinish([](auto& r) { r.set("session_id", "other"); }),
       "snapshot finish session changed"},
      {"behind", onFinish([](auto& r) { r.set("current_revision", 0); }),
       "snapshot finish current_revision is behind snapshot_revision"},
      {"swap refused",
       [](Harness& h) {
         // Lets the other swap steps pass and refuses the one that moves the new catalog into
         // place. The service has confirmed the session by then, and the old catalog must still
         // answer.
         h.swapFault = [](catalogdb::SwapStep step) -> Result<void> {
           if (step == catalogdb::SwapStep::moveNextIntoPlace) return fail("rename refused");
           return {};
         };
       },
       "rename refused"},
  };
  expectLiveCatalogKept(faults);
}

TEST(FullSnapshot, FailureOfAForeignCatalogTakesLookupsAway) {
  // The counterpart of the kept catalog: the same finish fault, but the live catalog was built
  // from other settings, so its prices must not be shown while the rebuild fails.
  Harness h;
  h.syncOK();
  // Another price type makes the live catalog foreign; its rebuild fails.
  h.editConfig([](runtimecfg::RuntimeConfig& c) { c.price_type_1_id = "opt"; });
  h.service.tamper("/sync/full/finish", [](int, json::Object& r) { r.set("completed", false); });
  h.worker->runOnce();
  EXPECT_EQ(h.worker->phase(), "full_snapshot_error");
  EXPECT_FALSE(h.worker->Ready());
  EXPECT_FALSE(h.finds(0));
  EXPECT_FALSE(h.worker->Status().find("ready")->asBool());
}

TEST(FullSnapshot, PageSizeFollowsTheSmallestPositiveLimit) {
  struct Case {
    std::int64_t statusLimit, sessionLimit;
    std::string want;
  };
  // The lower positive limit wins: 1000 and 300 give 300. A zero sets no limit, so 0 and 0 fall
  // back to 500.
  const Case cases[] = {{200, 0, "limit=200"}, {1000, 300, "limit=300"}, {0, 0, "limit=500"}};
  Harness h;
  for (const Case& c : cases) {
    // A rebuild is asked for in each case, as a current catalog would send no page request to
    // inspect.
    h.service.editStatus([&](api2::Status& s) {
      s.max_page_size = c.statusLimit;
      s.full_resync_required = true;
    });
    tamper(h, "/sync/full/start", [&](auto& r) { r.set("max_page_size", c.sessionLimit); });
    h.syncOK();
    const auto pages = h.service.calls("/sync/full/page");
    // Recorded calls pile up across the cases, so the last one belongs to the pass just run.
    EXPECT_NE(pages.back().rawQuery.find(c.want), std::string::npos) << pages.back().rawQuery;
  }
}

TEST(FullSnapshot, EmptyCatalogAndLogLines) {
  std::vector<std::string> lines;
  // Declared before the harness, so the sink is in place when the worker starts and is removed
  // only after the harness is gone.
  log::ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });
  // An empty catalog is a valid snapshot: one page with no rows and no more to come, then a finish
  // with cursor 0, then activation.
  Harness h(0);
  h.syncOK();
  EXPECT_TRUE(h.worker->Ready());
  EXPECT_EQ(h.worker->Status().find("product_count")->toInt64(), 0);
  const auto finish = h.service.calls("/sync/full/finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_NE(finish[0].body.find(R"("last_cursor":0)"), std::string::npos);

  const std::string session = h.service.calls("/sync/full/page")[0].rawQuery;
  // "session_id=" is 11 characters long, and the 12 after it match the cut that fullSnapshot makes
  // for its log lines.
  const std::string shortSession = session.substr(session.find("session_id=") + 11, 12);
  auto logged = [&](const std::string& text) {
    // Compares the end of a line only, so whatever the log puts in front does not matter.
    return std::ranges::any_of(lines, [&](const auto& l) { return l.ends_with(text + "\n"); });
  };
  EXPECT_TRUE(logged("http_catalog full_snapshot_started session=" + shortSession +
                     " revision=1 products=0 page_size=500"));
  EXPECT_TRUE(logged("http_catalog full_snapshot_page session=" + shortSession +
                     " cursor=0 rows=0 next=0"));
  EXPECT_TRUE(logged("http_catalog full_snapshot revision=1 products=0 activated=true"));
}

TEST(Delta, AppliesAcknowledgesAndPrunes) {
  Harness h;
  h.syncOK();
  // The batch holds the three kinds of change: a new price for a known item, a removal and an item
  // the catalog did not have. Their revisions 5, 6 and 7 leave the current revision at 7.
  auto changed = fake1c::asChange(fake1c::sampleProduct(1, "55.00"), 5);
  auto removed = fake1c::asChange(fake1c::sampleProduct(2), 6);
  removed.deleted = true;
  h.service.addChanges({changed, removed, fake1c::asChange(fake1c::sampleProduct(7), 7)});
  h.syncOK();
  EXPECT_EQ(h.service.calls("/sync/full/start").size(), 1u);  // the catalog stayed current
  EXPECT_EQ(h.priceOf(1), "55.00");
  EXPECT_FALSE(h.finds(2));
  EXPECT_TRUE(h.finds(7));
  ASSERT_EQ(h.service.acks().size(), 1u);
  // The acknowledgement has to return id, revision and token as received, since they tell the
  // service which version was stored.
  EXPECT_EQ(h.service.acks()[0][0], (api2::AckItem{"item-1", 5, "item-1@5"}));
  EXPECT_EQ(h.service.pendingChanges(), 0u);
  EXPECT_EQ(h.worker->Status().find("current_revision")->toInt64(), 7);
}

TEST(Delta, AcknowledgementMismatchKeepsTheStoredBatch) {
  Harness h;
  h.syncOK();
  h.service.addChanges({fake1c::asChange(fake1c::sampleProduct(1, "55.00"), 5),
                        fake1c::asChange(fake1c::sampleProduct(2, "66.00"), 6)});
  // Claims 1 of 2 items with none skipped, so the sum misses the number sent and the pass fails
  // after the batch is stored.
  tamper(h, "/sync/ack", [](auto& r) { r.set("acknowledged", 1); });
  h.worker->runOnce();
  EXPECT_EQ(h.worker->phase(), "delta_error");
  EXPECT_EQ(h.lastError(), "ACK count mismatch: acknowledged=1 skipped=0 expected=2");
  EXPECT_EQ(h.priceOf(1), "55.00");  // stored before the acknowledgement
  EXPECT_TRUE(h.worker->Ready());

  // Acknowledged plus skipped matching the items sent passes: 3 and 1 for 4 items.
  std::vector<api2::Product> four;
  for (int i = 0; i < 4; ++i)
    four.push_back(fake1c::asChange(fake1c::sampleProduct(i, "77.00"), 8 + i));
  h.service.addChanges(four);
  tamper(h, "/sync/ack", [](auto& r) {
    r.set("acknowledged", 3);
    r.set("skipped", 1);
  });
  h.syncOK();
  EXPECT_EQ(h.priceOf(3), "77.00");
}

TEST(Delta, FailedAcknowledgementIsReplayedAndSkipped) {
  Harness h;
  h.syncOK();
  h.service.addChanges({fake1c::asChange(fake1c::sampleProduct(1, "55.00"), 5)});
  // The acknowledgement fails after the commit, so the new price is already visible while the
  // service still holds the change as pending.
  h.service.replaceReplies("/sync/ack", {503, "text/plain", "Service Unavailable", {}});
  h.worker->runOnce();
  EXPECT_EQ(h.lastError(), "local commit succeeded but ACK failed: HTTP 503: Service Unavailable");
  EXPECT_EQ(h.priceOf(1), "55.00");

  // The service sends the change again; its marker skips it and the acknowledgement goes out.
  h.service.clearReplacement("/sync/ack");
  h.syncOK();
  EXPECT_EQ(h.service.pendingChanges(), 0u);
  EXPECT_EQ(h.priceOf(1), "55.00");
}

TEST(Delta, InconsistentBatchesStoreNothing) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"revision above current",
       [](Harness& h) {
         // The item carries revision 5, so a current revision of 4 contradicts it and the batch is
         // refused before the store is called.
         tamper(h, "/sync/changes", [](auto& r) { r.set("current_revision", 4); });
       },
       "delta product item-1 revision 5 exceeds current_revision 4"},
      {"source",
       [](Harness& h) { tamper(h, "/sync/changes", [](auto& r) { r.set("source", "X"); }); },
       "delta source changed"},
      {"empty with more",
       [](Harness& h) {
         tamper(h, "/sync/changes", [](auto& r) {
           r.set("items", json::Value::array());
           r.set("has_more", true);
         });
       },
       "delta returned empty items with has_more=true"},
      {"ack source",
       [](Harness& h) { tamper(h, "/sync/ack", [](auto& r) { r.set("source", "X"); }); },
       "ACK source changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case, because the acknowledgement case does store its batch and would
    // spoil the old price for a later one.
    Harness h;
    h.syncOK();
    h.service.addChanges({fake1c::asChange(fake1c::sampleProduct(1, "55.00"), 5)});
    c.setup(h);
    h.worker->runOnce();
    EXPECT_EQ(h.worker->phase(), "delta_error");
    EXPECT_EQ(h.lastError(), c.want);
    EXPECT_EQ(h.storedError(), c.want);
    // The source of an acknowledgement is checked after the commit, so the old price is expected
    // only in the other cases.
    if (c.name != "ack source") {
      EXPECT_EQ(h.priceOf(1), "100.50");
    }
  }
}

}  // namespace
}  // namespace scanlume::catalogsync
