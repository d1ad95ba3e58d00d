#include "internal/runtimecfg/store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "internal/clock/copy_names.h"
#include "internal/clock/manual_clock.h"
#include "internal/runtimecfg/built_in.h"
#include "internal/runtimecfg/test_support.h"
#include "internal/version/version.h"
#include "testing/support/local_time_zone.h"

namespace scanlume::runtimecfg {
namespace {

using namespace std::chrono_literals;
using testing::DataDirTest;
namespace fs = std::filesystem;

RuntimeConfig identified(std::string_view serverURL) {
  RuntimeConfig config = DefaultConfig();
  config.server_url = serverURL;
  return config;
}

class StoreTest : public DataDirTest {
 protected:
  const ConfigStore& store() { return configStore_; }
};

TEST_F(StoreTest, FreshFolderGivesDefaultsAndFirstSaveWritesBothCopies) {
  testing::UmaskScope scope(0);
  auto fresh = configStore_.load();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_EQ(serializeConfig(*fresh), serializeConfig(DefaultConfig()));
  EXPECT_FALSE(exists("config.json"));

  RuntimeConfig config = identified("https://central.example");
  config.version = "0.1";
  config.defaults_version = "";
  config.source_connection_mode = "pg";
  config.ws_base_url = "http://1c.local";
  ASSERT_TRUE(configStore_.save(config).has_value());
  EXPECT_EQ(config.ws_base_url, "http://1c.local");  // the caller's copy is not touched
  EXPECT_EQ(get("config.json"), get("config.json.last-good"));
  EXPECT_EQ(modeOf("config.json"), 0600u);
  EXPECT_EQ(modeOf("config.json.last-good"), 0600u);
  EXPECT_FALSE(exists("config.json.lock"));
  EXPECT_TRUE(named(".config.json.tmp-").empty());

  auto loaded = configStore_.load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->server_url, "https://central.example");
  EXPECT_EQ(loaded->version, kVersion);
  EXPECT_EQ(loaded->defaults_version, kVersion);
  EXPECT_EQ(loaded->ws_base_url, "");
  EXPECT_EQ(loaded->ws_endpoint_template, "/hs/scanlume/product?barcode={barcode}");
}

TEST_F(StoreTest, SaveRefusesTestConfigurations) {
  RuntimeConfig config = identified("https://central.example");
  config.machine_id = testMachineIDMarker.value();
  auto saved = configStore_.save(config);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message,
            "refusing to save known test configuration outside recovery tests");
  EXPECT_FALSE(exists("config.json"));
  EXPECT_FALSE(exists("config.json.last-good"));
}

TEST_F(StoreTest, FailedLastGoodWriteLeavesConfigAlone) {
  ASSERT_TRUE(configStore_.save(identified("https://old.example")).has_value());
  fs::remove(path("config.json.last-good"));
  fs::create_directory(path("config.json.last-good"));
  EXPECT_FALSE(configStore_.save(identified("https://new.example")).has_value());
  EXPECT_EQ(configStore_.load()->server_url, "https://old.example");
  EXPECT_FALSE(exists("config.json.lock"));
}

// Whatever config.json holds instead of a configuration, the last-good copy comes back, and the
// next save of either program builds on it instead of writing an empty record over it.
TEST_F(StoreTest, DamagedConfigIsRecoveredFromLastGoodAndQuarantined) {
  const std::string good = serializeConfig(identified("https://good.example"));
  std::string nullSetting = good;
  nullSetting.insert(1, R"("pg_password": null,)");
  RuntimeConfig test = identified("https://test.example");
  test.installation_id = testInstallationIDMarker.value();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"garbage", "{not json"},
      {"empty", ""},
      {"zeros", std::string(64, '\0')},
      {"wrong kind", R"({"server_url": "x", "pg_port": "5432"})"},
      {"test configuration", serializeConfig(test)},
      {"null", "null"},
      {"empty object", "{}"},
      {"array", R"([{"server_url": "https://good.example"}])"},
      {"string", R"("https://good.example")"},
      {"number", "5433"},
      {"boolean", "true"},
      {"another file's object", R"({"items": [{"code": "c", "device_id": "d", "expires_at": 1}]})"},
      // Parts of a record read as the defaults in place of what they lack.
      {"a fragment naming an installation", R"({"adb_path": "/opt/platform-tools/adb"})"},
      {"a null setting", nullSetting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : named("config.json")) fs::remove(path(name));
    put("config.json", c.bytes);
    put("config.json.last-good", good);

    auto loaded = configStore_.load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(loaded->server_url, "https://good.example");
    EXPECT_EQ(get("config.json"), good);
    auto quarantined = named("config.json.corrupt.");
    if (c.bytes.empty()) {
      EXPECT_TRUE(quarantined.empty());
    } else {
      EXPECT_EQ(quarantined.size(), 1u);
      for (const auto& copy : quarantined) {
        EXPECT_EQ(get(copy), c.bytes);
        EXPECT_EQ(modeOf(copy), 0600u);
      }
    }

    // A save from what was loaded, also when the file went bad again in between.
    for (bool damagedAgain : {false, true}) {
      SCOPED_TRACE(damagedAgain ? "damaged again before the save" : "saved after the load");
      if (damagedAgain) put("config.json", c.bytes);
      RuntimeConfig changed = *loaded;
      changed.device_name = damagedAgain ? "second" : "first";
      EXPECT_TRUE(configStore_.saveChanges(*loaded, changed).has_value());
      for (const char* copy : {"config.json", "config.json.last-good"}) {
        auto saved = parseConfig(get(copy));
        ASSERT_TRUE(saved.has_value()) << copy;
        EXPECT_EQ(saved->config.server_url, "https://good.example") << copy;
        EXPECT_EQ(saved->config.device_name, changed.device_name) << copy;
      }
    }
  }
}

// A fresh installation's settings may name no installation yet: with nothing better in the
// last-good copy they are what they are.
TEST_F(StoreTest, ConfigWithoutIdentityStandsWhenLastGoodHasNoneEither) {
  RuntimeConfig anonymous = DefaultConfig();
  anonymous.device_name = "Касса 1";
  ASSERT_TRUE(configStore_.save(anonymous).has_value());
  auto loaded = configStore_.load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->device_name, "Касса 1");

  put("config.json", "{}");
  loaded = configStore_.load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->device_name, "");
  EXPECT_EQ(get("config.json"), "{}");
  EXPECT_TRUE(named("config.json.corrupt.").empty());
}

TEST_F(StoreTest, MissingConfigIsRestoredFromLastGood) {
  put("config.json.last-good", serializeConfig(identified("https://good.example")));
  auto loaded = configStore_.load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->server_url, "https://good.example");
  EXPECT_EQ(get("config.json"), get("config.json.last-good"));

  // Without anything usable the "does not exist" error comes back and nothing is written.
  fs::remove(path("config.json"));
  put("config.json.last-good", serializeConfig(DefaultConfig()));
  auto failed = configStore_.load();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(exists("config.json"));
}

TEST_F(StoreTest, WithoutUsableCandidateTheDamagedFileStaysUntilASaveKeepsItAside) {
  put("config.json", "{broken");
  RuntimeConfig anonymous = DefaultConfig();
  anonymous.hostname = "host";
  anonymous.machine_id = "0123456789abcdef0123456789abcdef";
  put("config.json.last-good", serializeConfig(anonymous));
  put("config.json.new", "also broken");
  auto loaded = configStore_.load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, parseConfig("{broken").error().message);
  EXPECT_EQ(get("config.json"), "{broken");
  EXPECT_TRUE(named("config.json.corrupt.").empty());

  // The next save replaces it, but not before its bytes are kept aside.
  ASSERT_TRUE(configStore_.save(identified("https://new.example")).has_value());
  EXPECT_EQ(configStore_.load()->server_url, "https://new.example");
  auto kept = named("config.json.corrupt.");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(get(kept[0]), "{broken");
  EXPECT_EQ(modeOf(kept[0]), 0600u);
  // So are the last-good copy's settings, which the save would have lost.
  auto superseded = named("config.json.last-good.");
  ASSERT_EQ(superseded.size(), 1u);
  EXPECT_EQ(get(superseded[0]), serializeConfig(anonymous));
  EXPECT_EQ(modeOf(superseded[0]), 0600u);
  // A usable file is replaced without a copy.
  ASSERT_TRUE(configStore_.save(identified("https://newer.example")).has_value());
  EXPECT_EQ(named("config.json.corrupt.").size(), 1u);
  EXPECT_EQ(named("config.json.last-good.").size(), 1u);
}

// Settings in the last-good copy that name no installation are no candidate for recovery, but
// they are somebody's settings all the same: whatever replaces them without carrying them on, a
// file that stood in for config.json or another copy recovery found, they are kept first.
TEST_F(StoreTest, LastGoodSettingsAWriteWouldLoseAreKept) {
  RuntimeConfig anonymous = DefaultConfig();
  anonymous.device_name = "Касса 1";
  anonymous.pg_host = "db.store";
  anonymous.pg_password = "secret";
  const std::string held = serializeConfig(anonymous);
  struct Case {
    const char* name;
    std::string config;
    std::string otherCopy;  // config.json.new
  };
  const std::vector<Case> cases = {
      {"an empty object saved over", "{}", ""},
      {"another object saved over", R"({"setup_profile": "kiosk"})", ""},
      {"another copy recovered", "{broken", serializeConfig(identified("https://new.example"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : named("config.json")) fs::remove(path(name));
    put("config.json.last-good", held);
    put("config.json", c.config);
    if (!c.otherCopy.empty()) put("config.json.new", c.otherCopy);
    auto loaded = configStore_.load();
    if (loaded && c.otherCopy.empty()) {
      RuntimeConfig changed = *loaded;
      changed.device_name = "Касса 2";
      ASSERT_TRUE(configStore_.saveChanges(*loaded, changed));
    }
    EXPECT_NE(get("config.json.last-good"), held);
    auto kept = named("config.json.last-good.");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(get(kept[0]), held);
  }
}

// A disk with no room for the copy of a damaged file: the file stays where it is, the program
// runs from the last-good copy, and no save writes over the damaged file.
TEST_F(StoreTest, ADamagedFileWhoseCopyCannotBeWrittenStays) {
  clock::ManualClock clock;
  const ConfigStore store(dir_, clock);
  // Every name a copy could take this second is taken by a folder: no copy can be written.
  for (unsigned number = 1; number <= clock::kMostCopiesPerSecond; ++number) {
    fs::create_directory(path(clock::copyName("config.json.corrupt.", clock.now(), number)));
  }

  const std::string good = serializeConfig(identified("https://good.example"));
  const std::string damaged = R"({"server_url": "https://good.example", "pg_port": "5432"})";
  put("config.json.last-good", good);
  put("config.json", damaged);
  auto loaded = store.load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->server_url, "https://good.example");
  EXPECT_EQ(get("config.json"), damaged);

  RuntimeConfig changed = *loaded;
  changed.device_name = "Касса";
  EXPECT_FALSE(store.saveChanges(*loaded, changed));
  EXPECT_FALSE(store.save(changed));
  EXPECT_EQ(get("config.json"), damaged);
  EXPECT_EQ(get("config.json.last-good"), good);
}

TEST_F(StoreTest, CandidatesComeLastGoodFirstThenNewestFirst) {
  const auto base = std::chrono::system_clock::now() - 1h;
  put(".config.json.tmp-123", serializeConfig(identified("https://tmp.example")));
  put("config.json.new", serializeConfig(identified("https://new.example")));
  put("config.json.new.2", "{}");
  put("rollback/before_v1/programdata/config.json", "{}");
  put("rollback-v2/before_v9/programdata/config.json", "{}");
  put("rollback-v2/after_v9/programdata/config.json", "{}");
  fs::create_directory(path("config.json.newfolder"));
  touch(".config.json.tmp-123", base);
  touch("config.json.new", base + 2s);
  touch("config.json.new.2", base - 10s);
  touch("rollback/before_v1/programdata/config.json", base - 5s);
  touch("rollback-v2/before_v9/programdata/config.json", base - 5s);

  auto names = [&] {
    std::vector<std::string> relative;
    for (const auto& candidate : store().recoveryCandidates()) {
      relative.push_back(candidate.path.lexically_relative(dir_).string());
    }
    return relative;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"config.json.new", ".config.json.tmp-123",
                                               "rollback-v2/before_v9/programdata/config.json",
                                               "rollback/before_v1/programdata/config.json",
                                               "config.json.new.2"}));
  put("config.json", "{broken");
  EXPECT_EQ(configStore_.load()->server_url, "https://new.example");

  put("config.json.last-good", "{}");
  touch("config.json.last-good", base - 1h);
  EXPECT_EQ(names().front(), "config.json.last-good");
}

TEST_F(StoreTest, QuarantineKeepsTheThreeNewest) {
  for (int i = 1; i <= 5; ++i) put("config.json.corrupt.20200101_00000" + std::to_string(i), "old");
  ASSERT_TRUE(store().quarantineCorrupt("bad bytes"));
  auto left = named("config.json.corrupt.");
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], "config.json.corrupt.20200101_000004");
  EXPECT_EQ(left[1], "config.json.corrupt.20200101_000005");
  EXPECT_EQ(get(left[2]), "bad bytes");
  ASSERT_TRUE(store().quarantineCorrupt(""));
  EXPECT_EQ(named("config.json.corrupt.").size(), 3u);
}

// Two quarantines in one second (two programs settling at once) keep both copies, and the
// names carry the UTC time that orders them.
TEST_F(StoreTest, ASecondQuarantineInTheSameSecondKeepsBoth) {
  clock::ManualClock clock;
  ConfigStore store(dir_, clock);
  ASSERT_TRUE(store.quarantineCorrupt("first bad bytes"));
  ASSERT_TRUE(store.quarantineCorrupt("second"));
  auto kept = named("config.json.corrupt.");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], clock::copyName("config.json.corrupt.", clock.now()));
  EXPECT_EQ(kept[1], clock::copyName("config.json.corrupt.", clock.now(), 2));
  EXPECT_EQ(get(kept[0]), "first bad bytes");
  EXPECT_EQ(get(kept[1]), "second");
  for (const std::string& name : kept) EXPECT_EQ(modeOf(name), 0600u);
  EXPECT_TRUE(named(".config.json").empty());
}

// Across the fall-back the repeated hour names its copies as the hour before did (02:30 and 02:40
// twice): none replaces another, and the newest three by the time they were made stay.
TEST_F(StoreTest, QuarantineAcrossTheFallBackKeepsTheNewestThree) {
  if (!fs::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no time zone data";
  const testsupport::LocalTimeZone berlin("Europe/Berlin");
  clock::ManualClock clock;
  const ConfigStore store(dir_, clock);
  // 00:30 UTC is 02:30 summer time; from 01:00 UTC the clocks show 02:00 again.
  const clock::SystemTime night = std::chrono::sys_days{std::chrono::year{2026} / 10 / 25};
  for (const auto utc : {30min, 40min, 90min, 100min}) {
    clock.setNow(night + utc);
    ASSERT_TRUE(store.quarantineCorrupt("made at " + std::to_string(utc.count())));
  }
  std::vector<std::string> left;
  for (const std::string& name : named("config.json.corrupt.")) left.push_back(get(name));
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"made at 100", "made at 40", "made at 90"}));
}

// Copies made while the clock ran a year ahead keep their later names once it is put right: the
// copy made then is kept all the same, and those named ahead make room for it.
TEST_F(StoreTest, QuarantineUnderAClockSetBackKeepsTheNewCopy) {
  clock::ManualClock clock;
  const ConfigStore store(dir_, clock);
  const clock::SystemTime real = clock.now();
  clock.setNow(real + 24h * 365);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store.quarantineCorrupt("ahead " + std::to_string(i)));
    clock.advance(1s);
  }
  clock.setNow(real);
  ASSERT_TRUE(store.quarantineCorrupt("bad bytes"));
  auto left = named("config.json.corrupt.");
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(get(left[0]), "bad bytes");
  EXPECT_EQ(get(left[1]), "ahead 1");
  EXPECT_EQ(get(left[2]), "ahead 2");
}

// A step back of a few seconds: the copy made after it is the newest, and those made just
// before it are newer than an older one.
TEST_F(StoreTest, QuarantineAfterASmallStepBackKeepsTheNewestThree) {
  clock::ManualClock clock;
  const ConfigStore store(dir_, clock);
  store.quarantineCorrupt("an hour ago");
  clock.advance(1h);
  for (int i = 0; i < 2; ++i) {
    store.quarantineCorrupt("just now " + std::to_string(i));
    clock.advance(1s);
  }
  clock.setNow(clock.now() - 5s);
  store.quarantineCorrupt("after the step");
  std::vector<std::string> left;
  for (const std::string& name : named("config.json.corrupt.")) left.push_back(get(name));
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"after the step", "just now 0", "just now 1"}));
}

TEST_F(StoreTest, ConfigInAnotherEncodingIsRewrittenOnce) {
  const std::string json = serializeConfig(identified("https://central.example"));
  std::string utf16 = "\xFF\xFE";
  for (char c : json) (utf16 += c) += '\0';
  put("config.json", utf16);
  auto loaded = configStore_.load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->server_url, "https://central.example");
  EXPECT_EQ(get("config.json"), json);
  EXPECT_EQ(get("config.json.last-good"), json);

  const auto stamp = fs::last_write_time(path("config.json"));
  touch("config.json", std::chrono::system_clock::now() - 1h);
  const auto backdated = fs::last_write_time(path("config.json"));
  EXPECT_NE(stamp, backdated);
  ASSERT_TRUE(configStore_.load().has_value());
  EXPECT_EQ(fs::last_write_time(path("config.json")), backdated);  // nothing left to rewrite
}

TEST_F(StoreTest, EveryEditIsSeenByTheNextLoad) {
  ASSERT_TRUE(configStore_.save(identified("https://aaaa.example")).has_value());
  ASSERT_EQ(configStore_.load()->server_url, "https://aaaa.example");
  // Same size, same inode, same modification time: only the content tells.
  const auto stamp = fs::last_write_time(path("config.json"));
  std::string edited = get("config.json");
  edited.replace(edited.find("aaaa"), 4, "bbbb");
  {
    std::fstream file(path("config.json"), std::ios::in | std::ios::out | std::ios::binary);
    file << edited;
  }
  fs::last_write_time(path("config.json"), stamp);
  EXPECT_EQ(configStore_.load()->server_url, "https://bbbb.example");

  RuntimeConfig tokened = identified("https://x.example");
  tokened.installation_token = "t0ken";
  put("config.json", serializeConfig(tokened));
  EXPECT_EQ(configStore_.load()->installation_token, "t0ken");
  // The markers are settings: a configuration becomes a test one as soon as they say so.
  ::setenv(std::string(testInstallationTokenMarker.envName()).c_str(), "t0ken", 1);
  EXPECT_EQ(configStore_.load()->server_url, "https://aaaa.example");  // recovered from last-good
  ::unsetenv(std::string(testInstallationTokenMarker.envName()).c_str());
}

// Two programs load the configuration, each changes settings of its own and saves: the second
// save carries its changes onto what the first wrote, setting by setting.
TEST_F(StoreTest, ASaveOfChangesKeepsWhatAnotherProgramSavedMeanwhile) {
  RuntimeConfig first = identified("https://central.example");
  first.device_name = "Касса";
  first.adb_path = "/old/adb";
  ASSERT_TRUE(configStore_.save(first));
  const ConfigStore other(dir_);
  const RuntimeConfig base = configStore_.load().value();
  auto savedByOther = [&](auto change) {
    RuntimeConfig theirs = other.load().value();
    change(theirs);
    ASSERT_TRUE(other.save(theirs));
  };

  savedByOther([](RuntimeConfig& c) {
    c.bundle.payload.connector_id = "conn-1";
    c.last_sync_at = 42;
    c.adb_path = "/their/adb";
  });
  RuntimeConfig ours = base;
  ours.device_name = "";       // emptied: the file leaves the key out
  ours.adb_path = "/our/adb";  // changed by both: the later save wins
  ours.price_type_1_id = "p1";
  ASSERT_TRUE(configStore_.saveChanges(base, ours));
  RuntimeConfig stored = configStore_.load().value();
  EXPECT_EQ(stored.bundle.payload.connector_id, "conn-1");
  EXPECT_EQ(stored.last_sync_at, 42);
  EXPECT_EQ(stored.device_name, "");
  EXPECT_EQ(stored.adb_path, "/our/adb");
  EXPECT_EQ(stored.price_type_1_id, "p1");
  EXPECT_EQ(stored.server_url, "https://central.example");
  EXPECT_EQ(get("config.json"), get("config.json.last-good"));

  // A copy that changes nothing writes nothing, however old it is.
  savedByOther([](RuntimeConfig& c) { c.last_sync_at = 43; });
  const auto stamp = fs::last_write_time(path("config.json"));
  const std::string bytes = get("config.json");
  ASSERT_TRUE(configStore_.saveChanges(base, base));
  EXPECT_EQ(get("config.json"), bytes);
  EXPECT_EQ(fs::last_write_time(path("config.json")), stamp);
  EXPECT_FALSE(exists("config.json.lock"));
}

// The source settings are one copy with one time stamp: when both programs changed them, the
// newer copy stays whole, never a mix of the two; other settings still merge one by one.
TEST_F(StoreTest, ASaveOfChangesKeepsTheNewerSourceCopyWhole) {
  using Change = void (*)(RuntimeConfig&);
  const Change theirEdit = [](RuntimeConfig& c) {
    c.pg_host = "their-db";
    c.pg_user = "them";
    c.source_updated_at_ms = 2000;
    c.source_dirty = true;
  };
  struct Case {
    std::string name;
    Change theirs;
    Change ours;
    std::string host, user, database, priceType;
    std::int64_t stamp;
    bool dirty;
  } cases[] = {
      {"ours newer", theirEdit,
       [](RuntimeConfig& c) {
         c.pg_database = "ours";
         c.source_updated_at_ms = 3000;
         c.source_dirty = true;
       },
       "base-db", "", "ours", "", 3000, true},
      {"theirs newer", theirEdit,
       [](RuntimeConfig& c) {
         c.pg_database = "ours";
         c.source_updated_at_ms = 1500;
         c.source_dirty = false;
       },
       "their-db", "them", "", "", 2000, true},
      {"an acknowledgement of an older copy", theirEdit,
       [](RuntimeConfig& c) { c.source_dirty = false; }, "their-db", "them", "", "", 2000, true},
      {"one version changed by both", [](RuntimeConfig& c) { c.price_type_1_id = "p1"; },
       [](RuntimeConfig& c) { c.pg_database = "ours"; }, "base-db", "", "ours", "p1", 1000, true},
      {"ours leaves the source alone",
       [](RuntimeConfig& c) {
         c.pg_host = "their-db";
         c.source_updated_at_ms = 500;
       },
       [](RuntimeConfig&) {}, "their-db", "", "", "", 500, true},
  };
  const ConfigStore other(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeConfig first = identified("https://central.example");
    first.source_owner = "scanlume";
    first.source_connection_mode = "pg";
    first.source_configuration = "retail";
    first.pg_host = "base-db";
    first.source_updated_at_ms = 1000;
    first.source_dirty = true;
    first.adb_path = "/old/adb";
    ASSERT_TRUE(configStore_.save(first));
    const RuntimeConfig base = configStore_.load().value();
    RuntimeConfig theirs = other.load().value();
    c.theirs(theirs);
    ASSERT_TRUE(other.save(theirs));
    RuntimeConfig ours = base;
    c.ours(ours);
    ours.adb_path = "/our/adb";

    ASSERT_TRUE(configStore_.saveChanges(base, ours));
    const RuntimeConfig stored = configStore_.load().value();
    EXPECT_EQ(stored.pg_host, c.host);
    EXPECT_EQ(stored.pg_user, c.user);
    EXPECT_EQ(stored.pg_database, c.database);
    EXPECT_EQ(stored.price_type_1_id, c.priceType);
    EXPECT_EQ(stored.source_updated_at_ms, c.stamp);
    EXPECT_EQ(stored.source_dirty, c.dirty);
    EXPECT_EQ(stored.adb_path, "/our/adb");
  }
}

// With no usable config.json to carry the changes onto, the whole record is saved.
TEST_F(StoreTest, ASaveOfChangesWithoutAFileWritesTheWholeRecord) {
  RuntimeConfig changed = identified("https://central.example");
  changed.device_name = "Касса";
  ASSERT_TRUE(configStore_.saveChanges(DefaultConfig(), changed));
  EXPECT_EQ(configStore_.load()->server_url, "https://central.example");
  EXPECT_EQ(configStore_.load()->device_name, "Касса");
}

TEST_F(StoreTest, StaleLockFileIsTakenOverAtOnce) {
  testing::SteppingClock clock(std::chrono::system_clock::now());
  put("config.json.lock", "pid=1\n");
  touch("config.json.lock", clock.now() - 16s);
  auto lock = ConfigStore(dir_, clock).acquireFileLock();
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  EXPECT_EQ(clock.sleeps(), 0);
  EXPECT_TRUE(
      get("config.json.lock").starts_with("pid=" + std::to_string(::getpid()) + "\ncreated="));
  EXPECT_EQ(modeOf("config.json.lock"), 0600u);
  lock->release();
  EXPECT_FALSE(exists("config.json.lock"));
}

TEST_F(StoreTest, YoungLockFileIsWaitedOnUntilItIsStale) {
  testing::SteppingClock clock(std::chrono::system_clock::now());
  put("config.json.lock", "pid=1\n");
  touch("config.json.lock", clock.now() - 10s);
  const auto start = clock.steadyNow();
  auto lock = ConfigStore(dir_, clock).acquireFileLock();
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  // In 40 ms steps until the file is more than 15 s old.
  EXPECT_EQ(clock.steadyNow() - start, clock.sleeps() * 40ms);
  EXPECT_GT(clock.steadyNow() - start, 5s);
  EXPECT_LE(clock.steadyNow() - start, 5s + 40ms);
}

// The id of a process that has ended (and been reaped).
pid_t endedProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A crash during a save leaves the lock file behind, young; its owner's id shows it stale.
TEST_F(StoreTest, LockFileOfAnEndedProcessIsTakenOverAtOnce) {
  testing::SteppingClock clock(std::chrono::system_clock::now());
  put("config.json.lock", "pid=" + std::to_string(endedProcess()) + "\ncreated=x\n");
  touch("config.json.lock", clock.now());
  auto lock = ConfigStore(dir_, clock).acquireFileLock();
  ASSERT_TRUE(lock.has_value()) << lock.error().message;
  EXPECT_EQ(clock.sleeps(), 0);
  EXPECT_TRUE(get("config.json.lock").starts_with("pid=" + std::to_string(::getpid()) + "\n"));
}

// Bodies that name no ended process leave the holder to the age rule.
TEST_F(StoreTest, LockFileNamingNoEndedProcessIsWaitedOn) {
  const std::string ended = std::to_string(endedProcess());
  for (const std::string& body :
       {std::string("pid=1\n"), "pid=" + std::to_string(::getpid()) + "\n", "pid=" + ended,
        "pid=" + ended + "x\n", "pid=-" + ended + "\n", std::string()}) {
    SCOPED_TRACE(body);
    testing::SteppingClock clock(std::chrono::system_clock::now());
    put("config.json.lock", body);
    touch("config.json.lock", clock.now());
    auto lock = ConfigStore(dir_, clock).acquireFileLock();
    ASSERT_TRUE(lock.has_value()) << lock.error().message;
    EXPECT_GT(clock.steadyNow() - clock::SteadyTime{}, 15s);
  }
}

// A lock file dated ahead of the clock was left before the clock was set back (a crash, then a
// reboot into the past): its age cannot be told, so whatever its body says it is stale once a
// save has waited on it for 15 seconds; one naming an ended process is stale at once.
TEST_F(StoreTest, LockFileDatedAheadOfTheClockIsTakenOverAfterFifteenSeconds) {
  const std::string ended = "pid=" + std::to_string(endedProcess()) + "\n";
  struct Case {
    std::string body;
    bool atOnce;
  };
  for (const Case& c :
       {Case{"", false}, Case{"pid=1\n", false},
        Case{"pid=" + std::to_string(::getpid()) + "\n", false}, Case{ended, true}}) {
    SCOPED_TRACE(c.body);
    testing::SteppingClock clock(std::chrono::system_clock::now());
    put("config.json.lock", c.body);
    touch("config.json.lock", clock.now() + 24h * 365);
    auto lock = ConfigStore(dir_, clock).acquireFileLock();
    ASSERT_TRUE(lock.has_value()) << lock.error().message;
    const clock::Duration waited = clock.steadyNow() - clock::SteadyTime{};
    if (c.atOnce) {
      EXPECT_EQ(clock.sleeps(), 0);
    } else {
      EXPECT_GT(waited, 15s);
      EXPECT_LE(waited, 15s + 40ms);
    }
    EXPECT_TRUE(get("config.json.lock").starts_with("pid=" + std::to_string(::getpid()) + "\n"));
  }
  // Only a save waits: a lone attempt leaves it.
  testing::SteppingClock clock(std::chrono::system_clock::now());
  put("config.json.lock", "pid=1\n");
  touch("config.json.lock", clock.now() + 24h * 365);
  const ConfigStore busy(dir_, clock);
  EXPECT_TRUE(busy.removeLeftoverTemporaries().has_value());
  EXPECT_EQ(get("config.json.lock"), "pid=1\n");
}

// Only a save waits for another program's lock: the start's clean-up and a load's rewrite
// pass it by and are done later.
TEST_F(StoreTest, OnlyASaveWaitsForALiveHolder) {
  const std::string json = serializeConfig(identified("https://central.example"));
  std::string utf16 = "\xFF\xFE";
  for (char c : json) (utf16 += c) += '\0';
  put("config.json", utf16);
  put(".config.json.tmp-1", "{half");
  put("config.json.lock", "pid=1\n");
  testing::SteppingClock clock(std::chrono::system_clock::now());
  touch("config.json.lock", clock.now());
  const ConfigStore busy(dir_, clock);

  auto loaded = busy.load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->server_url, "https://central.example");
  EXPECT_EQ(get("config.json"), utf16);
  EXPECT_TRUE(busy.removeLeftoverTemporaries().has_value());
  EXPECT_TRUE(exists(".config.json.tmp-1"));
  EXPECT_EQ(clock.sleeps(), 0);

  ASSERT_TRUE(busy.save(*loaded).has_value());
  EXPECT_GT(clock.sleeps(), 0);
  EXPECT_EQ(get("config.json"), json);
}

TEST_F(StoreTest, LockFileRemovedByItsHolderIsTakenAtTheNextStep) {
  testing::SteppingClock clock(std::chrono::system_clock::now());
  put("config.json.lock", "pid=1\n");
  clock.onSleep = [&](int sleeps) {
    if (sleeps == 3) fs::remove(path("config.json.lock"));
  };
  auto lock = ConfigStore(dir_, clock).acquireFileLock();
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(clock.sleeps(), 3);
}

TEST_F(StoreTest, LockWaitEndsAfterTwentySeconds) {
  testing::SteppingClock clock(std::chrono::system_clock::now());
  put("config.json.lock", "pid=1\n");
  // Other holders keep re-creating the lock file, so it never ages.
  clock.onSleep = [&](int) { touch("config.json.lock", clock.now()); };
  const auto start = clock.steadyNow();
  auto lock = ConfigStore(dir_, clock).acquireFileLock();
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().message, "timeout waiting for config.json interprocess lock");
  EXPECT_GT(clock.steadyNow() - start, 20s);
  EXPECT_LE(clock.steadyNow() - start, 20s + 40ms);
  EXPECT_EQ(get("config.json.lock"), "pid=1\n");
}

TEST_F(StoreTest, SaveGivesUpWhenTheLockIsNeverFree) {
  testing::SteppingClock clock(std::chrono::system_clock::now());
  put("config.json.lock", "pid=1\n");
  clock.onSleep = [&](int) { touch("config.json.lock", clock.now()); };
  EXPECT_FALSE(ConfigStore(dir_, clock).save(identified("https://c.example")).has_value());
  EXPECT_FALSE(exists("config.json"));
  EXPECT_FALSE(exists("config.json.last-good"));
}

TEST_F(StoreTest, ConcurrentLoadsSeeOneOfTheSavedConfigurations) {
  const std::array<std::string, 2> urls = {"https://one.example", "https://two.example"};
  ASSERT_TRUE(configStore_.save(identified(urls[0])).has_value());
  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto loaded = configStore_.load();
        if (!loaded || (loaded->server_url != urls[0] && loaded->server_url != urls[1])) ++bad;
      }
    });
  }
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(configStore_.save(identified(urls[i % 2])).has_value());
  stop = true;
  readers.clear();
  EXPECT_EQ(bad, 0);
}

// A process saving two configurations in turn, killed at random moments: whatever it leaves,
// the next load gives one of the two, and nothing is ever taken for damaged.
TEST_F(StoreTest, KilledSaverNeverLeavesADamagedConfig) {
  const std::array<std::string, 2> urls = {"https://one.example", "https://two.example"};
  ASSERT_TRUE(configStore_.save(identified(urls[0])).has_value());
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 30; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        RuntimeConfig config = identified(urls[i % 2]);
        config.device_name = std::string(static_cast<size_t>(i % 7) * 300, 'x');
        (void)configStore_.save(config);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // A lock file left behind names its ended owner, so nothing below waits for it; only one
    // killed before its body was written ages out after 15 s: age it instead of waiting.
    if (exists("config.json.lock") && get("config.json.lock").empty())
      touch("config.json.lock", std::chrono::system_clock::now() - 16s);

    auto loaded = configStore_.load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_TRUE(loaded->server_url == urls[0] || loaded->server_url == urls[1]);
    ASSERT_TRUE(named("config.json.corrupt.").empty()) << "round " << round;
  }
  // The temporaries the killed saves left go at the next start.
  ASSERT_TRUE(store().removeLeftoverTemporaries().has_value());
  EXPECT_TRUE(named(".config.json").empty());
  for (const std::string& name : named("config.json."))
    EXPECT_FALSE(name.ends_with(".tmp")) << name;
  EXPECT_TRUE(configStore_.load().has_value());
}

TEST_F(StoreTest, LeftoversOfInterruptedSavesGoOnceTheConfigLoads) {
  put("config.json", "{broken");
  put(".config.json.tmp-1", "{half");
  put(".config.json.last-good.tmp-22", "{");
  put(".config.json.tmp-x1", "not ours");
  const std::string copyTemporaries[] = {
      "config.json.corrupt.20261218_010203.20261218T000203Z.0a1b2c3d4e5f.tmp",
      "config.json.last-good.20261218_010203.20261218T000203Z.1.0a1b2c3d4e5f.tmp"};
  for (const std::string& name : copyTemporaries) put(name, "{");
  // Recovery may still need them.
  EXPECT_FALSE(store().removeLeftoverTemporaries().has_value());
  EXPECT_EQ(named(".config.json").size(), 3u);

  put(".config.json.tmp-7", serializeConfig(identified("https://tmp.example")));
  ASSERT_TRUE(store().removeLeftoverTemporaries().has_value());
  EXPECT_EQ(named(".config.json"), std::vector<std::string>{".config.json.tmp-x1"});
  for (const std::string& name : copyTemporaries) EXPECT_FALSE(exists(name)) << name;
  EXPECT_EQ(configStore_.load()->server_url, "https://tmp.example");
  EXPECT_FALSE(exists("config.json.lock"));
}

}  // namespace
}  // namespace scanlume::runtimecfg
