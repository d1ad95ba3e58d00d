// GET /api/mk500/check: the live source only, KEY=value lines, and the terminal's record.

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>

#include "cmd/connector/products/mk500_terminal.h"
#include "cmd/connector/products/route_test_support.h"
#include "cmd/connector/terminals/register_device.h"
#include "internal/files/files.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "testing/fake1c/sample_catalog.h"
#include "testing/fakecentral/mk500_paths.h"
#include "testing/support/eventually.h"

namespace scanlume::products::testing {
namespace {

class MK500Check : public RouteTest {
 protected:
  Reply check(const std::string& query, const std::string& method = "GET") {
    return request(method, "/api/mk500/check?" + query, "");
  }
  std::vector<terminals::DeviceRecord> records() {
    auto list = terminals::loadDevicesLocked(*devices_);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<terminals::DeviceRecord>{};
  }
  // A check (or another MK500 path) from a caller at another loopback address (127.0.x.y).
  httpserver::testing::RawResponse checkFrom(const std::string& source, const std::string& id,
                                             const std::string& path = "/api/mk500/check",
                                             const std::string& barcode = "4601") {
    httpserver::testing::RawConnection connection(port(), source);
    EXPECT_TRUE(connection.send("GET " + path + "?barcode=" + barcode + "&device_id=" + id +
                                " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    return connection.read();
  }
  // As many MK500 records as the registry keeps (or `count`), "<prefix><i>" seen at 1000 + i,
  // as a flood leaves them.
  static std::vector<terminals::DeviceRecord> mk500Records(const std::string& prefix,
                                                           std::size_t count = kMaxMK500Records) {
    std::vector<terminals::DeviceRecord> list;
    for (std::size_t i = 0; i < count; ++i) {
      terminals::DeviceRecord record;
      record.token = "token-" + std::to_string(i);
      record.device_id = record.hardware_id = prefix + std::to_string(i);
      record.device_type = "mk500";
      record.last_seen_at = 1000 + static_cast<std::int64_t>(i);
      list.push_back(std::move(record));
    }
    return list;
  }
  // devices.json as a connector that starts finds it: the records there already and these.
  void writeRegistry(const std::vector<terminals::DeviceRecord>& added) {
    std::vector<terminals::DeviceRecord> list = records();
    list.insert(list.end(), added.begin(), added.end());
    replaceRegistry(list);
  }
  // devices.json holding these records alone, as an edit of the file leaves it.
  void replaceRegistry(const std::vector<terminals::DeviceRecord>& list) {
    ASSERT_TRUE(files::writeFileAtomic(dir_.path() / "devices.json",
                                       json::write(json::encode(terminals::DeviceList{list})),
                                       0600));
  }
  std::size_t mk500Count() {
    return static_cast<std::size_t>(std::ranges::count_if(
        records(), [](const terminals::DeviceRecord& r) { return r.device_type == "mk500"; }));
  }
  // Named records to fill the registry: they stay whatever comes.
  static std::vector<terminals::DeviceRecord> namedRecords(std::size_t count) {
    std::vector<terminals::DeviceRecord> list = mk500Records("named-", count);
    for (terminals::DeviceRecord& record : list) record.name_updated_at_ms = 1704000000000;
    return list;
  }
  // An MK500 record as a version before activations were noted wrote it.
  struct OlderRecord {
    std::string id;
    std::int64_t onlineSince = 0;
    std::int64_t lastSeen = 0;
    std::int64_t nameUpdatedAtMs = 0;  // someone named the terminal
  };
  // devices.json as that version wrote it, holding these records alone: its keys in its order,
  // no "activated_at".
  void writeOlderVersionRegistry(const std::vector<OlderRecord>& mk500s) {
    auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
    std::string text = "{\n  \"devices\": [";
    for (const OlderRecord& r : mk500s) {
      std::vector<std::pair<std::string, std::string>> keys = {{"token", quoted("token-" + r.id)},
                                                               {"ip", quoted("192.168.1.50")},
                                                               {"device_id", quoted(r.id)},
                                                               {"hardware_id", quoted(r.id)},
                                                               {"name", quoted("MK500")}};
      if (r.nameUpdatedAtMs > 0) {
        keys.emplace_back("name_updated_at_ms", std::to_string(r.nameUpdatedAtMs));
      }
      keys.insert(keys.end(), {{"device_type", quoted("mk500")},
                               {"app_version", quoted("3.2")},
                               {"agent_version", quoted("")},
                               {"last_seen_at", std::to_string(r.lastSeen)},
                               {"online_since_at", std::to_string(r.onlineSince)},
                               {"vnc_active", "false"},
                               {"vnc_status", quoted("")},
                               {"vnc_service_running", "false"},
                               {"vnc_port_open", "false"},
                               {"vnc_requested", "false"},
                               {"client_bootstrap_at", "0"},
                               {"agent_seen_at", "0"},
                               {"client_seen_at", "0"}});
      text += std::string(&r == mk500s.data() ? "" : ",") + "\n    {";
      for (const auto& [key, value] : keys) {
        text += std::string(&key == &keys.front().first ? "" : ",") + "\n      " + quoted(key) +
                ": " + value;
      }
      text += "\n    }";
    }
    text += "\n  ]\n}";
    ASSERT_TRUE(files::writeFileAtomic(dir_.path() / "devices.json", text, 0600));
  }
  std::string devicesFile() const {
    return files::readFile(dir_.path() / "devices.json").value_or("<none>");
  }
  const terminals::DeviceRecord* mk500(std::string_view id) {
    static std::vector<terminals::DeviceRecord> kept;
    kept = records();
    for (const auto& record : kept) {
      if (record.device_type == "mk500" && record.hardware_id == id) return &record;
    }
    return nullptr;
  }
};

TEST_F(MK500Check, ProductFromTheServiceAsLines) {
  products_->setProducts({{"4601000000001", "Молоко\r\nFOUND=0", "шт", "1500000", "", ""}});
  start();
  const Reply reply = check("barcode=4601000000001&device_id=MK-1&app_version=2.1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body,
            "OK=1\nFOUND=1\nBARCODE=4601000000001\nNAME=Молоко  FOUND=0\nUNIT=шт\n"
            "RETAIL_PRICE=1.5e+06\n");

  const Reply head = check("barcode=4601000000001&device_id=MK-1", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(head.body, "");
}

TEST_F(MK500Check, SyncedCatalogPriceAsStored) {
  startWorker({fake1c::sampleProduct(1, "1500000.00")});
  start();
  const Reply reply = check("barcode=" + fake1c::sampleBarcode(1) + "&device_id=MK-1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(lineValue(reply.body, "RETAIL_PRICE"), "1500000.00");
  EXPECT_EQ(productCalls(), 0u);
}

TEST_F(MK500Check, NeverAsksTheDataHub) {
  openHub({hubItem("milk", "4601000000001", "89.90")});
  start();
  const Reply reply = check("barcode=4601000000001&device_id=MK-1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "OK=1\nFOUND=0\nBARCODE=4601000000001\n");
  EXPECT_EQ(productCalls(), 1u);
}

TEST_F(MK500Check, Refusals) {
  start();
  struct Case {
    std::string query;
    std::string method;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"barcode=4601", "GET", 400, "device_id_required"},
      {"barcode=46&device_id=MK-1", "GET", 400, "bad_barcode"},
      {"barcode=" + std::string(65, '1') + "&device_id=MK-1", "GET", 400, "bad_barcode"},
      {"barcode=46+01&device_id=MK-1", "GET", 400, "bad_barcode"},
      {"barcode=46%2F01&device_id=MK-1", "GET", 400, "bad_barcode"},
      {"barcode=4601&device_id=MK-1", "POST", 405, "method_not_allowed"},
  };
  for (const Case& c : cases) {
    const Reply reply = check(c.query, c.method);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, "OK=0\nERROR=" + c.code + "\nDETAIL=" + c.code + "\n") << c.query;
  }
  // Refused barcodes still recorded the terminal.
  ASSERT_NE(mk500("MK-1"), nullptr);
}

TEST_F(MK500Check, SourceFailureIsAConnectionErrorOfAtMost300Bytes) {
  config().source_connection_mode = "pg";
  config().pg_host = "127.0.0.1";
  config().pg_port = 1;
  config().pg_product_sql = "SELECT name FROM goods WHERE barcode=$1";
  start();
  const Reply reply = check("barcode=4601&device_id=MK-1");
  EXPECT_EQ(reply.status, 503);
  const std::string detail = lineValue(reply.body, "DETAIL");
  EXPECT_TRUE(detail.starts_with("connection_error: dial tcp 127.0.0.1:1")) << detail;
  EXPECT_LE(detail.size(), 300u);
  EXPECT_EQ(lineValue(reply.body, "ERROR"), "connection_error");
}

TEST_F(MK500Check, UnreadableConfiguration) {
  start();
  setConfig(fail("config.json: broken"));
  const Reply reply = check("barcode=4601&device_id=MK-1");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            "OK=0\nERROR=gateway_config_unavailable\nDETAIL=gateway_config_unavailable: "
            "config.json: broken\n");
}

TEST_F(MK500Check, RecordsAndRefreshesTheTerminal) {
  start();
  ASSERT_EQ(check("barcode=4601&device_id=mk-7&device_name=Касса&app_version=1.0").status, 200);
  const terminals::DeviceRecord* first = mk500("mk-7");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name, "Касса");
  EXPECT_EQ(first->ip, "127.0.0.1");
  EXPECT_EQ(first->token.size(), 43u);
  const std::string token = first->token;
  const std::int64_t since = first->online_since_at;
  EXPECT_EQ(first->last_seen_at, since);

  // Another case of the id, no name, no version: the same record, the request's id, "MK500",
  // the stored version.
  clock_.advance(std::chrono::seconds(90));
  ASSERT_EQ(check("barcode=4601&device_id=MK-7").status, 200);
  std::vector<terminals::DeviceRecord> list = records();
  ASSERT_EQ(list.size(), 2u);  // the CC600 terminal and this one
  const terminals::DeviceRecord* again = mk500("mk-7");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->device_id, "MK-7");
  EXPECT_EQ(again->name, "MK500");
  EXPECT_EQ(again->app_version, "1.0");
  EXPECT_EQ(again->token, token);
  EXPECT_EQ(again->online_since_at, since);

  // Silent for 91 seconds: a new streak.
  clock_.advance(std::chrono::seconds(91));
  ASSERT_EQ(check("barcode=4601&device_id=MK-7").status, 200);
  EXPECT_EQ(mk500("mk-7")->online_since_at, since + 181);
}

TEST_F(MK500Check, UnreadableRegistryIsNeverWrittenOver) {
  start();
  std::filesystem::remove(dir_.path() / "devices.json");
  std::filesystem::create_directory(dir_.path() / "devices.json");
  const Reply reply = check("barcode=4601&device_id=MK-1");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(lineValue(reply.body, "ERROR"), "local_device_save_failed");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "devices.json"));
}

TEST_F(MK500Check, OverlongParametersAreRefusedAndNeverStored) {
  start();
  struct Case {
    std::string parameter;
    std::size_t cap;  // as the CC600 routes cap the same field
  };
  for (const Case& c : std::vector<Case>{{"device_id", 128},
                                         {"device_name", 128},
                                         {"app_version", 64},
                                         {"updater_version", 64}}) {
    SCOPED_TRACE(c.parameter);
    clock_.advance(std::chrono::seconds(1));  // new ids come one a second
    auto query = [&](std::size_t bytes) {
      std::string query = "barcode=4601&" + c.parameter + "=" + std::string(bytes, 'x');
      return c.parameter == "device_id" ? query : query + "&device_id=MK-1";
    };
    ASSERT_EQ(check(query(c.cap)).status, 200);
    const std::string before = devicesFile();
    const Reply refused = check(query(c.cap + 1));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(lineValue(refused.body, "ERROR"), c.parameter + "_too_long");
    EXPECT_EQ(devicesFile(), before);
  }
}

TEST_F(MK500Check, NewIdsFromOneAddressAreLimitedWithoutTheRegistrysLock) {
  start();
  for (int i = 1; i <= 4; ++i) {
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(checkFrom("127.0.0.2", "new-" + std::to_string(i)).status, 200);
  }
  clock_.advance(std::chrono::seconds(1));
  const auto fifth = checkFrom("127.0.0.2", "new-5");
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.body, "OK=0\nERROR=too_many_new_devices\nDETAIL=too_many_new_devices\n");
  EXPECT_EQ(fifth.headers.at("retry-after"), "599");
  EXPECT_EQ(mk500("new-5"), nullptr);
  // Registered terminals at that address, and new ones elsewhere, go on.
  EXPECT_EQ(checkFrom("127.0.0.2", "NEW-1").status, 200);
  EXPECT_EQ(checkFrom("127.0.0.3", "other-1").status, 200);

  // A refused id answers while the registry's lock is held elsewhere, and writes nothing.
  ASSERT_TRUE(terminals::readDevices(*devices_));  // the last save read back once
  const std::string before = devicesFile();
  std::future<httpserver::testing::RawResponse> refused;
  bool answeredWhileLocked = false;
  {
    auto held = devices_->lock();
    refused = std::async(std::launch::async, [&] { return checkFrom("127.0.0.2", "new-6"); });
    answeredWhileLocked = refused.wait_for(testsupport::kPatience) == std::future_status::ready;
  }
  EXPECT_TRUE(answeredWhileLocked);
  EXPECT_EQ(refused.get().status, 429);
  EXPECT_EQ(devicesFile(), before);

  clock_.advance(std::chrono::minutes(10));
  EXPECT_EQ(checkFrom("127.0.0.2", "new-6").status, 200);
}

TEST_F(MK500Check, NewIdsFromAnywhereComeOneASecond) {
  start();
  EXPECT_EQ(checkFrom("127.0.0.2", "first").status, 200);
  const auto second = checkFrom("127.0.0.3", "second");
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.headers.at("retry-after"), "1");
  EXPECT_EQ(checkFrom("127.0.0.3", "first").status, 200);  // registered: never limited
  clock_.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(checkFrom("127.0.0.3", "second").status, 429);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(checkFrom("127.0.0.3", "second").status, 200);
}

// A LAN flood of new ids past the cap, from many addresses each within its own limit, through
// the price check and the gateway alike. A terminal the manager deployed or that was named keeps
// its record and never meets the limit of new ids; every other record gives way, the one seen
// longest ago first, whether an earlier run made it, it came back, or the flood made it. The
// flood's first ids come over HTTP; most of its records are then written as its checks leave
// them, up to the cap, and its last ids come over HTTP again.
TEST_F(MK500Check, AFloodOfNewIdsGivesWayOldestSeenFirstButNeverEvictsNorLimitsAKeptTerminal) {
  auto central = fakecentral::MK500Paths::start("/central");
  ASSERT_TRUE(central) << central.error().message;
  config().server_url = (*central)->url();
  {
    terminals::DeviceRecord earlier;
    earlier.token = "earlier-token";
    earlier.device_id = earlier.hardware_id = "earlier";
    earlier.device_type = "mk500";
    earlier.last_seen_at = 1000;
    writeRegistry({earlier});
  }
  start();
  ASSERT_TRUE(terminals::registerDevice(*devices_, {.device_id = "deployed",
                                                    .name = "Касса 1",
                                                    .device_type = "mk500",
                                                    .app_version = "",
                                                    .ip = "",
                                                    .hardware_id = "deployed"}));
  clock_.advance(std::chrono::seconds(1));
  ASSERT_EQ(checkFrom("127.0.0.2", "named").status, 200);
  {
    auto held = devices_->lock();
    auto list = terminals::loadDevices(held);
    ASSERT_TRUE(list);
    for (terminals::DeviceRecord& record : *list) {
      if (record.device_id == "named") record.name_updated_at_ms = 1704067201000;
    }
    ASSERT_TRUE(terminals::saveDevices(held, *list));
  }
  clock_.advance(std::chrono::seconds(1));
  ASSERT_EQ(checkFrom("127.0.0.3", "came-back").status, 200);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_EQ(checkFrom("127.0.0.3", "came-back").status, 200);
  const std::vector<std::string> kept = {"deployed", "named"};
  std::map<std::string, std::string> tokens;
  for (const std::string& id : kept) tokens[id] = mk500(id)->token;

  // Mostly checks whose barcode is refused after the record is made (no lookup to wait for),
  // every eighth through the gateway.
  std::size_t sent = 0;
  auto flood = [&](std::size_t count) {
    for (std::size_t n = 0; n < count; ++n, ++sent) {
      clock_.advance(std::chrono::seconds(1));
      const std::string source = "127.0.1." + std::to_string(1 + sent / 4);
      const std::string id = "flood-" + std::to_string(sent);
      if (sent % 8 == 7) {
        ASSERT_EQ(checkFrom(source, id, "/api/mk500/settings").status, 200) << sent;
      } else {
        ASSERT_EQ(checkFrom(source, id, "/api/mk500/check", "x").status, 400) << sent;
      }
    }
  };
  flood(8);
  std::vector<terminals::DeviceRecord> written;
  for (std::size_t present = mk500Count(); present + written.size() < kMaxMK500Records;) {
    clock_.advance(std::chrono::seconds(1));
    terminals::DeviceRecord& record = written.emplace_back();
    record.token = "token-" + std::to_string(sent);
    record.device_id = record.hardware_id = "flood-" + std::to_string(sent++);
    record.name = "MK500";
    record.device_type = "mk500";
    record.ip = "127.0.1.250";
    record.online_since_at = record.last_seen_at = devices_->nowUnix();
  }
  writeRegistry(written);
  flood(12);

  EXPECT_EQ(mk500Count(), kMaxMK500Records);
  // Four records were there before the flood, two of them kept: the one an earlier run made
  // and the one that checked twice gave way first, then ten of the flood's own, the eight its
  // checks made and two written.
  EXPECT_EQ(mk500("earlier"), nullptr);
  EXPECT_EQ(mk500("came-back"), nullptr);
  EXPECT_EQ(mk500("flood-7"), nullptr);
  EXPECT_EQ(mk500("flood-9"), nullptr);
  EXPECT_NE(mk500("flood-10"), nullptr);
  EXPECT_NE(mk500("flood-" + std::to_string(sent - 1)), nullptr);
  // Within the second of the flood's last new id: a terminal taken for new would be limited.
  for (const std::string& id : kept) {
    SCOPED_TRACE(id);
    const terminals::DeviceRecord* record = mk500(id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->token, tokens[id]);
    EXPECT_EQ(checkFrom("127.0.0.4", id).status, 200);
  }
}

// The records a flood left, as a restarted connector finds them in devices.json: a new id takes
// the place of the one seen longest ago that no one keeps, and is refused only while the
// admission rate is spent.
TEST_F(MK500Check, AFreshConnectorOverAFloodedRegistryAdmitsNewIdsAtTheAdmissionRate) {
  std::vector<terminals::DeviceRecord> list = mk500Records("old-");
  // Seen longer ago than the rest: deployed, named, and the first to give way.
  list[3].last_seen_at = 1;
  list[3].activated_at = 1;
  list[5].last_seen_at = 2;
  list[5].name_updated_at_ms = 2000;
  list[17].last_seen_at = 10;
  writeRegistry(list);
  start();

  EXPECT_EQ(checkFrom("127.0.0.2", "fresh").status, 200);
  EXPECT_NE(mk500("fresh"), nullptr);
  EXPECT_EQ(mk500("old-17"), nullptr);
  EXPECT_NE(mk500("old-3"), nullptr);
  EXPECT_NE(mk500("old-5"), nullptr);

  // The rate is spent for this second, whatever the address; nothing is written meanwhile.
  const std::string before = devicesFile();
  const auto refused = checkFrom("127.0.0.3", "fresher");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.at("retry-after"), "1");
  EXPECT_EQ(devicesFile(), before);

  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(checkFrom("127.0.0.3", "fresher").status, 200);
  EXPECT_EQ(mk500("old-0"), nullptr);
  EXPECT_NE(mk500("old-1"), nullptr);
  EXPECT_EQ(records().size(), kMaxMK500Records + 1);  // and the CC600 terminal
}

// devices.json of an older version, full of MK500 records after a flood. The terminals seen
// checking for minutes on end stay, however long ago, whether deployed or not; what single
// checks made, and a record seen for just under the span, give way to new ids, oldest first.
TEST_F(MK500Check, ARegistryOfAnOlderVersionKeepsItsWorkingTerminalsAndGivesUpItsFloodsRecords) {
  const std::int64_t now = devices_->nowUnix();
  std::vector<OlderRecord> stored = {
      {"deployed-till", now - 5 * 3600, now - 4 * 3600},  // deployed, unnamed, at work for hours
      {"morning-till", now - 3 * 3600, now - 3 * 3600 + kEstablishedMK500Seconds},
      {"almost", now - 3 * 3600, now - 3 * 3600 + kEstablishedMK500Seconds - 1},
  };
  for (std::int64_t i = 0; stored.size() < kMaxMK500Records; ++i) {
    stored.push_back({"flood-" + std::to_string(i), now - 3000 + i, now - 3000 + i});
  }
  writeOlderVersionRegistry(stored);
  start();
  ASSERT_NE(mk500("flood-0"), nullptr);  // the file was read as written

  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    clock_.advance(std::chrono::seconds(1));
    EXPECT_EQ(checkFrom("127.0.0." + std::to_string(1 + i), "new-" + std::to_string(i)).status,
              200);
    EXPECT_NE(mk500("new-" + std::to_string(i)), nullptr);
  }
  EXPECT_NE(mk500("deployed-till"), nullptr);
  EXPECT_NE(mk500("morning-till"), nullptr);
  EXPECT_EQ(mk500("almost"), nullptr);
  EXPECT_EQ(mk500("flood-2"), nullptr);
  EXPECT_NE(mk500("flood-3"), nullptr);
  EXPECT_EQ(records().size(), kMaxMK500Records);
}

// A flood at the cap that adds a new id every second and re-touches its own records oldest
// first keeps every one of them fresher than a terminal that checks every 10 seconds. Two such
// terminals, both at work for minutes and back from a pause as the flood goes on: one an older
// version recorded, one this version saw. Neither is pushed out, so neither meets the limit of
// new ids that the flood spends, while the flood's new ids still come in. The store's named
// terminals fill most of the cap, so a few flood records re-touched twice a second do what 39
// a second do over a full registry: within seconds the two terminals are the records seen
// longest ago that are not named.
TEST_F(MK500Check, AFloodKeepingItsRecordsFresherNeverPushesOutAWorkingTerminal) {
  const std::int64_t now = devices_->nowUnix();
  std::vector<OlderRecord> stored = {{"till-1", now - 3600, now - 60}};
  std::deque<std::string> floodIDs;
  for (std::int64_t i = 0; i < 6; ++i) {
    floodIDs.push_back("flood-" + std::to_string(i));
    stored.push_back({floodIDs.back(), now - 3000 + i, now - 3000 + i});
  }
  for (std::int64_t i = 0; stored.size() < kMaxMK500Records - 1; ++i) {
    stored.push_back({"named-" + std::to_string(i), now - 86400, now - 86400, 1704000000000});
  }
  writeOlderVersionRegistry(stored);
  start();
  const std::vector<std::string> tills = {"till-1", "till-2"};
  auto checkAt = [&](const std::string& till) {
    return checkFrom("127.0.0.2", till, "/api/mk500/check").status;
  };
  // Five minutes of checks, never more than 90 seconds apart.
  for (std::int64_t at = 0; at <= kEstablishedMK500Seconds; at += 75) {
    if (at > 0) clock_.advance(std::chrono::seconds(75));
    ASSERT_EQ(checkAt("till-2"), 200) << at;
  }
  std::map<std::string, std::string> tokens;
  for (const std::string& till : tills) tokens[till] = mk500(till)->token;
  clock_.advance(std::chrono::minutes(2));  // a pause: both start a new streak when back

  // The two come back in the flood's first second, then check again ten seconds later.
  for (int second = 1; second <= 11; ++second) {
    SCOPED_TRACE(second);
    clock_.advance(std::chrono::seconds(1));
    const std::string id = "flood-new-" + std::to_string(second);
    EXPECT_EQ(
        checkFrom("127.0.1." + std::to_string(1 + second / 4), id, "/api/mk500/check", "x").status,
        400);  // recorded, then its barcode refused
    floodIDs.push_back(id);
    for (int touch = 0; touch < 2; ++touch) {
      const std::string own = floodIDs.front();
      floodIDs.pop_front();
      // A record that gave way is new again, and refused this second: the flood lets it go.
      if (checkFrom("127.0.1.250", own, "/api/mk500/check", "x").status == 400) {
        floodIDs.push_back(own);
      }
    }
    // Within the second of the flood's latest new id.
    if (second % 10 == 1) {
      for (const std::string& till : tills) EXPECT_EQ(checkAt(till), 200) << till;
    }
  }
  for (const std::string& till : tills) {
    SCOPED_TRACE(till);
    const terminals::DeviceRecord* record = mk500(till);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->token, tokens[till]);
  }
  EXPECT_NE(mk500("flood-new-11"), nullptr);
}

// Every MK500 record is one that stays: deployed, named, or at work. A new id is refused for a
// minute, and nothing is added or written, however often it asks; the refusals spend nothing of
// the limits of new ids, so once a record goes (the manager removes one), the same caller's next
// new id comes in at once, and the registry is full again at the cap.
TEST_F(MK500Check, ARegistryOfKeptRecordsRefusesANewIdWithoutCountingIt) {
  const std::int64_t now = devices_->nowUnix();
  std::vector<terminals::DeviceRecord> list = mk500Records("kept-");
  for (std::size_t i = 0; i < list.size(); ++i) {
    terminals::DeviceRecord& record = list[i];
    if (i % 3 == 0) record.activated_at = 1000;
    if (i % 3 == 1) record.name_updated_at_ms = 1000;
    if (i % 3 == 2) {  // a flood's record re-touched for minutes on end, and still going
      record.established_at = now - 3600;
      record.online_since_at = now - 1800;
      record.last_seen_at = now - 10;
    }
  }
  writeRegistry(list);
  start();

  const std::string before = devicesFile();
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const auto refused = checkFrom("127.0.0.2", "new");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, "OK=0\nERROR=too_many_new_devices\nDETAIL=too_many_new_devices\n");
    EXPECT_EQ(refused.headers.at("retry-after"), "60");
  }
  EXPECT_EQ(devicesFile(), before);
  EXPECT_EQ(checkFrom("127.0.0.3", "kept-2").status, 200);  // a kept terminal checks as ever

  {
    auto held = devices_->lock();
    auto stored = terminals::loadDevices(held);
    ASSERT_TRUE(stored);
    std::erase_if(*stored,
                  [](const terminals::DeviceRecord& r) { return r.device_id == "kept-0"; });
    ASSERT_TRUE(terminals::saveDevices(held, *stored));
  }
  EXPECT_EQ(checkFrom("127.0.0.2", "new").status, 200);
  EXPECT_NE(mk500("new"), nullptr);
  EXPECT_EQ(mk500Count(), kMaxMK500Records);
}

// devices.json with more MK500 records than the cap, as an earlier version let a flood make it:
// it is read as it is, and a new id comes in only when the records that may go, the ones seen
// longest ago first, bring it below the cap; otherwise it is refused and nothing goes.
TEST_F(MK500Check, ARegistryOverTheCapIsKeptAsItIsAndTakesANewIdOnlyBelowIt) {
  constexpr std::size_t kStored = kMaxMK500Records + 4;
  struct Case {
    std::size_t mayGo;  // of the stored records, single checks seen long ago
    int status;
    std::size_t left;  // MK500 records afterwards
  };
  const std::vector<Case> cases = {
      {0, 429, kStored},
      {4, 429, kStored},
      {5, 200, kMaxMK500Records},
      {12, 200, kMaxMK500Records},
  };
  start();
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.mayGo);
    clock_.advance(std::chrono::seconds(1));
    std::vector<terminals::DeviceRecord> list = mk500Records("stored-", kStored);
    for (std::size_t i = c.mayGo; i < kStored; ++i) list[i].name_updated_at_ms = 1704000000000;
    replaceRegistry(list);
    ASSERT_EQ(mk500Count(), kStored);

    const std::string id = "new-" + std::to_string(n);
    EXPECT_EQ(checkFrom("127.0.0." + std::to_string(2 + n), id).status, c.status);
    EXPECT_EQ(mk500(id) != nullptr, c.status == 200);
    EXPECT_EQ(mk500Count(), c.left);
    // The ones that went are the oldest of those that may go: as many as make room for one.
    const std::size_t gone = c.status == 200 ? kStored - kMaxMK500Records + 1 : 0;
    for (std::size_t i = 0; i < c.mayGo; ++i) {
      EXPECT_EQ(mk500("stored-" + std::to_string(i)) == nullptr, i < gone) << i;
    }
    EXPECT_EQ(checkFrom("127.0.0.250", "stored-" + std::to_string(kStored - 1)).status, 200);
  }
}

// Being at work keeps a record only while it was seen within a day; whoever deployed or named a
// terminal keeps it however long it is away. Each case is the one record of a full registry that
// might go, and a new id asks for a place.
TEST_F(MK500Check, AtWorkAKeptRecordGivesWayOnceItWasNotSeenForADay) {
  constexpr std::int64_t kDay = 24 * 3600;
  struct Case {
    std::string name;
    std::int64_t sinceSeen;  // now minus last_seen_at
    std::int64_t streak;     // last_seen_at minus online_since_at
    bool marked;             // established_at set
    bool deployed;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"marked, seen a day less a second ago", kDay - 1, 0, true, false, true},
      {"marked, seen a day ago", kDay, 0, true, false, false},
      {"five minutes' streak, seen a day less a second ago", kDay - 1, kEstablishedMK500Seconds,
       false, false, true},
      {"five minutes' streak, seen a day ago", kDay, kEstablishedMK500Seconds, false, false, false},
      {"marked, seen 5 s ahead of now", -5, 0, true, false, true},
      {"five minutes' streak, seen 4 min ahead of now", -240, kEstablishedMK500Seconds, false,
       false, true},
      {"marked, seen an hour ahead of now", -3600, 0, true, false, false},
      {"five minutes' streak, seen an hour ahead of now", -3600, kEstablishedMK500Seconds, false,
       false, false},
      {"deployed, seen a week ago", 7 * kDay, 0, false, true, true},
      {"a single check a minute ago", 60, 0, false, false, false},
  };
  start();
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    clock_.advance(std::chrono::seconds(1));
    const std::int64_t now = devices_->nowUnix();
    std::vector<terminals::DeviceRecord> list = namedRecords(kMaxMK500Records - 1);
    terminals::DeviceRecord& record = list.emplace_back();
    record.token = "case-token";
    record.device_id = record.hardware_id = "case";
    record.device_type = "mk500";
    record.last_seen_at = now - c.sinceSeen;
    record.online_since_at = record.last_seen_at - c.streak;
    if (c.marked) record.established_at = record.online_since_at;
    if (c.deployed) record.activated_at = 1000;
    replaceRegistry(list);

    const std::string id = "new-" + std::to_string(n);
    const auto reply = checkFrom("127.0.0." + std::to_string(2 + n), id);
    EXPECT_EQ(reply.status, c.stays ? 429 : 200);
    EXPECT_EQ(mk500("case") != nullptr, c.stays);
    EXPECT_EQ(mk500Count(), kMaxMK500Records);
  }
}

// A step back of the clock is no pause: the terminal at work keeps its mark, and through a step
// of a few seconds its streak too; after a step further than the tolerance, its last check
// ahead of now, its streak starts anew.
TEST_F(MK500Check, AWorkingTerminalKeepsItsMarkThroughAStepBackOfTheClock) {
  struct Case {
    std::chrono::seconds step;
    bool streakGoesOn;
  };
  const Case cases[] = {{std::chrono::seconds(5), true}, {std::chrono::minutes(6), false}};
  start();
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.step.count());
    const std::string till = "till-" + std::to_string(n);
    for (std::int64_t at = 0; at <= kEstablishedMK500Seconds; at += 75) {
      if (at > 0) clock_.advance(std::chrono::seconds(75));
      ASSERT_EQ(checkFrom("127.0.0.2", till, "/api/mk500/check", "x").status, 400) << at;
    }
    const terminals::DeviceRecord before = *mk500(till);
    ASSERT_GT(before.established_at, 0);
    clock_.setNow(clock_.now() - c.step);
    ASSERT_EQ(checkFrom("127.0.0.2", till, "/api/mk500/check", "x").status, 400);
    const terminals::DeviceRecord after = *mk500(till);
    EXPECT_EQ(after.established_at, before.established_at);
    if (c.streakGoesOn) {
      EXPECT_EQ(after.online_since_at, before.online_since_at);
    } else {
      EXPECT_EQ(after.online_since_at, devices_->nowUnix());
    }
    EXPECT_EQ(after.last_seen_at, devices_->nowUnix());
    clock_.advance(std::chrono::hours(1));
  }
}

// A step back of 4:59 leaves every record stamped in the five minutes before it ahead of now:
// each counts as seen now, the later stamp the fresher. At the cap a new id takes the place of
// the flood record seen first, never that of the terminal that checked a minute before the
// step, after the whole flood.
TEST_F(MK500Check, AfterAStepBackWithinTheToleranceTheRecordSeenFirstGoes) {
  start();
  ASSERT_EQ(checkFrom("127.0.0.2", "till").status, 200);
  const std::int64_t checked = devices_->nowUnix();
  std::vector<terminals::DeviceRecord> flood = mk500Records("flood-", kMaxMK500Records - 1);
  for (std::size_t i = 0; i < flood.size(); ++i) {
    // Seen once each in the four minutes before the terminal's check.
    flood[i].last_seen_at = flood[i].online_since_at =
        checked - 235 + static_cast<std::int64_t>(i) * 234 / static_cast<std::int64_t>(flood.size());
  }
  writeRegistry(flood);
  clock_.advance(std::chrono::minutes(1));
  clock_.setNow(clock_.now() - std::chrono::seconds(4 * 60 + 59));

  EXPECT_EQ(checkFrom("127.0.0.3", "newcomer").status, 200);
  EXPECT_NE(mk500("till"), nullptr);
  EXPECT_NE(mk500("newcomer"), nullptr);
  EXPECT_EQ(mk500("flood-0"), nullptr);
  EXPECT_NE(mk500("flood-1"), nullptr);
  EXPECT_EQ(mk500Count(), kMaxMK500Records);
}

// After the clock is set back ten minutes, the records a flood left in the minutes before lie
// ahead of now: they count as the oldest, and a new id takes the place of the first of them,
// never that of the terminal at work, which its next check stamped below them all.
TEST_F(MK500Check, AfterABackwardJumpTheRecordsSeenAheadGoBeforeAWorkingTerminal) {
  start();
  for (std::int64_t at = 0; at <= kEstablishedMK500Seconds; at += 10) {
    if (at > 0) clock_.advance(std::chrono::seconds(10));
    ASSERT_EQ(checkFrom("127.0.0.2", "till", "/api/mk500/check", "x").status, 400) << at;
  }
  const std::int64_t now = devices_->nowUnix();
  std::vector<terminals::DeviceRecord> flood = mk500Records("flood-", kMaxMK500Records - 1);
  for (std::size_t i = 0; i < flood.size(); ++i) {
    // Seen once each, between one and five minutes ago.
    flood[i].last_seen_at = flood[i].online_since_at =
        now - 60 - static_cast<std::int64_t>(i) * 240 / static_cast<std::int64_t>(flood.size() - 1);
  }
  writeRegistry(flood);
  const std::string oldest = "flood-" + std::to_string(flood.size() - 1);
  ASSERT_NE(mk500(oldest), nullptr);

  clock_.setNow(clock_.now() - std::chrono::minutes(10));
  ASSERT_EQ(checkFrom("127.0.0.2", "till", "/api/mk500/check", "x").status, 400);
  EXPECT_EQ(checkFrom("127.0.0.3", "newcomer").status, 200);
  EXPECT_NE(mk500("till"), nullptr);
  EXPECT_NE(mk500("newcomer"), nullptr);
  EXPECT_EQ(mk500(oldest), nullptr);
  EXPECT_NE(mk500("flood-0"), nullptr);
  EXPECT_EQ(mk500Count(), kMaxMK500Records);
}

// A terminal at work keeps its place through a night's pause; a day away costs it that, and it
// earns it again with five minutes of work. Its checks here are refused for their barcode after
// the record is made, which spares the lookups.
TEST_F(MK500Check, AWorkingTerminalBackFromADaysPauseEarnsItsPlaceAgainInFiveMinutes) {
  writeRegistry(namedRecords(kMaxMK500Records - 1));
  start();
  auto work = [&](std::int64_t seconds) {
    for (std::int64_t at = 0; at <= seconds; at += 10) {
      if (at > 0) clock_.advance(std::chrono::seconds(10));
      ASSERT_EQ(checkFrom("127.0.0.2", "till", "/api/mk500/check", "x").status, 400) << at;
    }
  };
  // A new id at another address a second later: whether it found a place, with the refusal's
  // lines and wait when it did not.
  int probes = 0;
  auto probe = [&]() -> std::string {
    clock_.advance(std::chrono::seconds(1));
    ++probes;
    const auto reply =
        checkFrom("127.0.1." + std::to_string(probes), "probe-" + std::to_string(probes));
    if (reply.status == 200) return "added";
    return std::to_string(reply.status) + " " + reply.body +
           (reply.headers.contains("retry-after") ? reply.headers.at("retry-after") : "");
  };
  const std::string full = "429 OK=0\nERROR=too_many_new_devices\nDETAIL=too_many_new_devices\n60";

  work(kEstablishedMK500Seconds);
  EXPECT_EQ(probe(), full);  // a second after the till's last check
  clock_.advance(std::chrono::hours(24) - std::chrono::seconds(3));  // the night
  EXPECT_EQ(probe(), full);  // the till not seen for a day less a second
  work(0);                   // back in the morning: a new streak, still at work
  EXPECT_EQ(probe(), full);

  clock_.advance(std::chrono::hours(24));
  work(0);  // back after a day: the first check of a new streak
  EXPECT_EQ(probe(), "added") << devicesFile();
  EXPECT_EQ(mk500("till"), nullptr);

  clock_.advance(std::chrono::seconds(1));
  work(kEstablishedMK500Seconds);  // registered again in place of the probe, then at work
  EXPECT_NE(mk500("till"), nullptr);
  EXPECT_EQ(probe(), full);
}

}  // namespace
}  // namespace scanlume::products::testing
