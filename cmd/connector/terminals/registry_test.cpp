/*
 * Checks the terminal registry against real files in a temporary folder: the saved format,
 * reloading after outside edits, handling of damaged or unreadable files, locking between threads,
 * and token authentication. Most tests share a fixture whose registry keeps its parsed list
 * between calls, so the order of saves and loads decides whether a call is served from memory or
 * from disk. Outside changes are made by writing the file directly, behind the registry's back.
 */
#include "cmd/connector/terminals/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "cmd/connector/terminals/bootstraps.h"
#include "cmd/connector/terminals/test_support.h"
#include "internal/files/files.h"

namespace scanlume::terminals {
namespace {

namespace fs = std::filesystem;

// Members are initialized in declaration order, and each one needs the one before it: the folder,
// then the path in it, then the registry on that path.
class RegistryTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path path = dir.path() / "devices.json";
  DeviceRegistry registry{path};

  // Goes around the registry, so its kept list is not cleared; the next load has to notice the
  // change from the file itself.
  void writeFile(std::string_view content) {
    ASSERT_TRUE(files::writeFileAtomic(path, content, 0600));
  }
  // Takes the registry's lock itself, so a test must not call it while holding a DevicesLock: the
  // lock is not re-entrant and the thread would wait for itself.
  std::vector<DeviceRecord> load() {
    auto list = loadDevicesLocked(registry);
    EXPECT_TRUE(list) << list.error().message;
    return list ? *list : std::vector<DeviceRecord>{};
  }
  // A failed ASSERT returns from this helper only; the test is marked failed but runs on.
  void save(std::vector<DeviceRecord> list) {
    auto held = registry.lock();
    ASSERT_TRUE(saveDevices(held, std::move(list)));
  }
  // Matches by prefix because the rest of the name is the time of the copy.
  std::vector<fs::path> damagedCopies() {
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("devices.json.damaged-")) {
        copies.push_back(entry.path());
      }
    }
    return copies;
  }
};

DeviceRecord withToken(std::string id, std::string token) {
  DeviceRecord record;
  record.device_id = std::move(id);
  record.token = std::move(token);
  return record;
}

TEST_F(RegistryTest, MissingFileIsEmptyAndSavesWriteTheFileFormat) {
  EXPECT_TRUE(load().empty());
  save({});
  auto empty = files::readFile(path);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{\n  \"devices\": []\n}");

  save({withToken("cc600-agent-1", "t1")});
  auto written = files::readFile(path);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->starts_with("{\n  \"devices\": [\n    {\n      \"token\": \"t1\",\n"));
  EXPECT_FALSE(written->ends_with("\n"));
  EXPECT_EQ(written->find("hardware_id"), std::string::npos);  // omitted when empty
  EXPECT_EQ(written->find("activated_at"), std::string::npos);
  EXPECT_EQ(written->find("established_at"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

// Three records go in and one comes out: the two that share a token become one, with the id of the
// later last_seen_at (2, so "b"), and the one with neither id nor token disappears.
TEST_F(RegistryTest, DuplicatesInTheFileFoldAtLoad) {
  writeFile(R"({"devices":[{"token":"same","device_id":"a","last_seen_at":1},
                            {"token":"same","device_id":"b","last_seen_at":2},
                            {"device_id":"","token":""}]})");
  auto list = load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].device_id, "b");
}

TEST_F(RegistryTest, AnEditToTheFileIsSeenByTheNextLoad) {
  save({withToken("one", "t1")});
  // This load also fills the kept list, which the save had cleared. Without it the final load
  // would read the file in any case and the test would prove nothing.
  ASSERT_EQ(load().size(), 1u);
  // Same size, same inode: only the modification time tells the versions apart.
  auto original = files::readFile(path);
  ASSERT_TRUE(original);
  std::string edited = *original;
  // Five characters replace five, quotes included, so the size stays the same.
  edited.replace(edited.find("\"one\""), 5, "\"two\"");
  {
    // Mode "r+" overwrites the existing file in place, which keeps the inode; a write through a
    // new file and a rename would change it.
    std::FILE* file = std::fopen(path.c_str(), "r+");
    ASSERT_NE(file, nullptr);
    std::fwrite(edited.data(), 1, edited.size(), file);
    std::fclose(file);
  }
  // File times tick coarsely; make sure this version's time differs from the last one's.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The first entry is the access time, left alone by UTIME_OMIT; the second starts from the
  // modification time just read and is moved one second on.
  timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto list = load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].device_id, "two");
}

TEST_F(RegistryTest, ADamagedFileIsKeptOnceBeforeAnythingOverwritesIt) {
  writeFile(R"({"devices":[{"token":"t1","device_id":"a"}, oops)");
  EXPECT_TRUE(load().empty());
  // The first load kept the empty result under the file's identity, so this one neither parses the
  // file nor copies it again.
  EXPECT_TRUE(load().empty());
  auto copies = damagedCopies();
  ASSERT_EQ(copies.size(), 1u);
  auto kept = files::readFile(copies[0]);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, R"({"devices":[{"token":"t1","device_id":"a"}, oops)");

  save({withToken("b", "t2")});
  EXPECT_EQ(load().size(), 1u);
  // The saved file parses, so loading it adds no copy, and the earlier copy is still there.
  EXPECT_EQ(damagedCopies().size(), 1u);
}

// What a connector killed in the middle of writes leaves is gone when it starts again, and the
// files it keeps are written through the one temporary name each.
TEST(TerminalFiles, LeftoverTemporariesGoWhenTheirStoresAreMade) {
  // Uses its own folder instead of the fixture, whose registry would already exist: leftovers are
  // removed in the constructor, so they must be in place before it runs.
  testing::TempDir dir;
  const std::vector<std::string> leftovers = {"devices.json.new", "devices.json.0a1b2c3d4e5f.tmp",
                                              "devices.json.damaged-1700000000.0a1b2c3d4e5f.tmp",
                                              "bootstraps.json.new",
                                              "bootstraps.json.ffeeddccbbaa.tmp"};
  // A finished damaged copy stays, unlike its .tmp counterpart above, and config.json.new stays
  // because it belongs to neither store.
  const std::vector<std::string> kept = {"devices.json", "devices.json.damaged-1700000000",
                                         "bootstraps.json", "config.json.new"};
  for (const auto& name : leftovers) std::ofstream(dir.path() / name) << "{\"half";
  for (const auto& name : kept) std::ofstream(dir.path() / name) << "{}";

  DeviceRegistry registry(dir.path() / "devices.json");
  BootstrapStore bootstraps(dir.path() / "bootstraps.json");
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;

  {
    auto held = registry.lock();
    ASSERT_TRUE(saveDevices(held, {withToken("a", "t1")}));
  }
  {
    auto held = bootstraps.lock();
    ASSERT_TRUE(saveBootstraps(held, {issueBootstrap(held, "code", "a", "t1", 0, {})}));
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order. Comparing the full listing also shows that the two
  // saves left no temporary file behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bootstraps.json", "config.json.new", "devices.json",
                                             "devices.json.damaged-1700000000"}));
}

// This is valid JSON, but "devices" holds an object instead of an array, which must be treated
// like a parse failure and not like an empty list.
TEST_F(RegistryTest, AFileOfTheWrongShapeCountsAsDamaged) {
  writeFile(R"({"devices":{"token":"t1"}})");
  EXPECT_TRUE(load().empty());
  EXPECT_EQ(damagedCopies().size(), 1u);
}

TEST_F(RegistryTest, AnUnreadableFileIsAnErrorAndAuthenticatesNobody) {
  ASSERT_TRUE(fs::create_directory(path));  // opens, but cannot be read
  EXPECT_FALSE(loadDevicesLocked(registry));
  httpserver::Request request("GET", "/");
  request.headers.set("Authorization", "Bearer t1");
  auto found = authenticateDevice(registry, request);
  ASSERT_FALSE(found);
  // The read error has to come through as it is: reported as unauthorized, it would tell a
  // terminal that its token is bad when the registry merely could not be read.
  EXPECT_NE(found.error().message, kDeviceNotAuthorized);
  EXPECT_FALSE(found.error().is(ErrorKind::unauthorized));
}

TEST_F(RegistryTest, ConcurrentWritersLoseNoUpdate) {
  constexpr int kThreads = 8;
  constexpr int kEach = 3;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Held until the end of this round, so load, append and save form one step. Released
        // between rounds, it lets the threads interleave.
        auto held = registry.lock();
        auto list = loadDevices(held);
        ASSERT_TRUE(list);
        const std::string id = "dev-" + std::to_string(t) + "x" + std::to_string(i);
        list->push_back(withToken(id, "tok-" + id));
        ASSERT_TRUE(saveDevices(held, std::move(*list)));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // 8 threads times 3 rounds give 24 records, all with different ids and tokens. A save based on a
  // stale list would drop some of them.
  EXPECT_EQ(load().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(BearerToken, ReadsOnlyTheBearerScheme) {
  struct Case {
    std::string header, want;
  };
  // "BEARER  abc " is trimmed, loses the seven characters of the scheme and its space, and is
  // trimmed again to "abc". "Bearer" alone is too short for the scheme, and a tab does not count
  // as its space.
  const Case cases[] = {
      {"BEARER  abc ", "abc"},    {"Bearer abc", "abc"}, {"Bearer", ""},
      {"Basic dXNlcjpwYXNz", ""}, {"Bearer\tabc", ""},   {"", ""},
  };
  for (const Case& c : cases) {
    httpserver::Request request("GET", "/");
    // The empty case leaves the header unset, so it covers a request without one.
    if (!c.header.empty()) request.headers.set("Authorization", c.header);
    EXPECT_EQ(bearerToken(request), c.want) << c.header;
  }
}

TEST_F(RegistryTest, AuthenticatesByTokenNeverByAnEmptyOne) {
  // A record with an empty token is what a request without a token would equal if the two were
  // ever compared.
  DeviceRecord tokenless;
  tokenless.device_id = "no-token";
  save({withToken("a", "t-a"), tokenless});
  httpserver::Request request("GET", "/");
  auto missing = authenticateDevice(registry, request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kDeviceNotAuthorized);
  EXPECT_TRUE(missing.error().is(ErrorKind::unauthorized));
  request.headers.set("Authorization", "Bearer t-a");
  auto found = authenticateDevice(registry, request);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->device_id, "a");
  // A prefix of the stored "t-a" must not be enough.
  request.headers.set("Authorization", "Bearer t-");
  EXPECT_FALSE(authenticateDevice(registry, request));
}

// Terminals' requests only read the registry: while the file is unchanged they do not wait for
// a writer holding the lock, and once the writer is done they see its change.
TEST_F(RegistryTest, AuthenticationDoesNotWaitForTheLockAndSeesTheSavedChange) {
  save({withToken("a", "t-a")});
  httpserver::Request request("GET", "/");
  request.headers.set("Authorization", "Bearer t-b");
  // Besides showing that "t-b" is unknown, this call fills the kept list that the save cleared.
  // Otherwise the reader below would have to read the file under the lock and wait for this
  // thread.
  ASSERT_FALSE(authenticateDevice(registry, request));

  std::future<bool> whileHeld;  // outlives the lock, so a failure below cannot hang the test
  {
    auto held = registry.lock();
    whileHeld = std::async(std::launch::async,
                           [&] { return authenticateDevice(registry, request).has_value(); });
    // The time limit turns a reader stuck on the lock into a failure. The answer is still false,
    // because "t-b" is saved only afterwards.
    ASSERT_EQ(whileHeld.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(whileHeld.get());
    ASSERT_TRUE(saveDevices(held, {withToken("a", "t-a"), withToken("b", "t-b")}));
  }
  // Runs after the block has released the lock: the save cleared the kept list, so this call takes
  // the lock to read the new file.
  auto device = authenticateDevice(registry, request);
  ASSERT_TRUE(device) << device.error().message;
  EXPECT_EQ((*device)->device_id, "b");
}

}  // namespace
}  // namespace scanlume::terminals
