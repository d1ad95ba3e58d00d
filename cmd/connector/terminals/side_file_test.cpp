#include "cmd/connector/terminals/side_file.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "cmd/connector/terminals/bootstraps.h"
#include "cmd/connector/terminals/pending_devices.h"
#include "cmd/connector/terminals/test_support.h"
#include "internal/files/files.h"
#include "internal/log/log.h"

namespace scanlume::terminals {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kReadAt = 1'760'000'000;

// bootstraps.json and pending-devices.json as their owners use them: one read-change-write.
class SideFilesTest : public ::testing::Test {
 protected:
  struct Owner {
    std::string file;
    std::string logName;
    // Reads the list and writes it back with one entry more.
    std::function<void()> addOne;
  };

  std::vector<Owner> owners() {
    return {
        {"bootstraps.json", "bootstraps",
         [this] {
           auto held = bootstraps_.lock();
           auto entries = loadBootstraps(held, kReadAt, {});
           entries.push_back(issueBootstrap(held, "code", "cc600-agent-1", "token", kReadAt, {}));
           (void)saveBootstraps(held, entries);
         }},
        {"pending-devices.json", "pending_devices",
         [this] {
           DiscoveryAnnounce announce;
           announce.device_id = "cc600-agent-123456";
           announce.boot_id = "boot";
           announce.device_type = "cc600";
           announce.agent_version_code = kPendingVersionCode;
           pending_.recordPendingProbe("10.0.0.1", kReadAt, announce);
         }},
    };
  }

  fs::path path(std::string_view name) const { return dir_.path() / name; }
  std::string get(std::string_view name) const {
    auto bytes = files::readFile(path(name));
    EXPECT_TRUE(bytes) << name;
    return bytes ? *bytes : std::string();
  }
  // The number of entries under "items" of the file.
  std::size_t itemsIn(std::string_view name) const {
    auto value = json::parse(get(name));
    const json::Value* items = value ? value->find("items") : nullptr;
    return items != nullptr && items->isArray() ? items->asArray().size() : 0;
  }
  std::vector<std::string> named(std::string_view prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Whether a log line of the owner names the file.
  bool logged(const Owner& owner) const {
    return std::ranges::any_of(lines_, [&](const std::string& line) {
      return line.find(owner.logName + " ") != std::string::npos &&
             line.find(path(owner.file).string()) != std::string::npos;
    });
  }

  testing::TempDir dir_;
  BootstrapStore bootstraps_{path("bootstraps.json")};
  PendingDevices pending_{path("pending-devices.json")};
  std::vector<std::string> lines_;
  log::ScopedSink sink_{[this](std::string_view line) { lines_.emplace_back(line); }};
};

TEST_F(SideFilesTest, DamagedBytesAreKeptAsideOnceAndTheListStartsAfresh) {
  struct Case {
    const char* what;
    std::string bytes;
    bool damaged;
  };
  const Case cases[] = {
      {"not JSON", R"({"items": [{"code": "c1", "device_id": "cc600-agent-1", )", true},
      {"a list, not an object", R"([{"code": "c1"}])", true},
      {"a text", R"("items")", true},
      {"items of the wrong kind", R"({"items": {"code": "c1"}})", true},
      {"an empty list written as null", R"({"items": null})", false},
  };
  for (const Owner& owner : owners()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(owner.file + ": " + c.what);
      for (const auto& name : named(owner.file)) fs::remove(path(name));
      lines_.clear();
      ASSERT_TRUE(files::writeFileAtomic(path(owner.file), c.bytes, 0600));

      owner.addOne();
      EXPECT_EQ(itemsIn(owner.file), 1u);  // read as empty, then replaced
      const auto copies = named(owner.file + ".damaged-");
      if (!c.damaged) {
        EXPECT_TRUE(copies.empty());
        continue;
      }
      ASSERT_EQ(copies,
                std::vector<std::string>{owner.file + ".damaged-" + std::to_string(kReadAt)});
      EXPECT_EQ(get(copies[0]), c.bytes);
      struct stat info {};
      ASSERT_EQ(::stat(path(copies[0]).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_TRUE(logged(owner));

      // The replacement is no damage: nothing more is kept.
      owner.addOne();
      EXPECT_EQ(named(owner.file + ".damaged-").size(), 1u);
    }
  }
}

// What stands where the file should be and cannot be read: a folder, or a link that leads
// nowhere readable (the read fails as an I/O error would).
TEST_F(SideFilesTest, AFileThatCannotBeReadIsLoggedAndNotReplaced) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
      {"a link to itself", [](const fs::path& at) { fs::create_symlink(at.filename(), at); }},
  };
  for (const Owner& owner : owners()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(owner.file + ": " + c.what);
      fs::remove_all(path(owner.file));
      lines_.clear();
      c.make(path(owner.file));
      const fs::file_status before = fs::symlink_status(path(owner.file));

      owner.addOne();
      owner.addOne();
      EXPECT_EQ(fs::symlink_status(path(owner.file)).type(), before.type());
      EXPECT_TRUE(logged(owner));
      EXPECT_TRUE(named(owner.file + ".damaged-").empty());
      EXPECT_TRUE(named(owner.file + ".new").empty());

      // Once it can be read again, writes go through again.
      fs::remove_all(path(owner.file));
      owner.addOne();
      EXPECT_EQ(itemsIn(owner.file), 1u);
    }
  }
}

// Runs `body` on a thread of its own without the rights to pass over file modes
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH): a file's mode binds it even when the tests run as
// root, as they do on CI. Capabilities belong to a thread; the others keep theirs.
void withoutModeOverride(const std::function<void()>& body) {
  std::thread([&] {
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct rights[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, rights), 0) << std::strerror(errno);
    for (const int right : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      rights[CAP_TO_INDEX(right)].effective &= ~CAP_TO_MASK(right);
    }
    ASSERT_EQ(::syscall(SYS_capset, &header, rights), 0) << std::strerror(errno);
    body();
  }).join();
}

TEST_F(SideFilesTest, AFileWithoutReadPermissionIsNotReplaced) {
  for (const Owner& owner : owners()) {
    SCOPED_TRACE(owner.file);
    lines_.clear();
    const std::string held = R"({"items": [{"code": "c1"}]})";
    ASSERT_TRUE(files::writeFileAtomic(path(owner.file), held, 0000));

    withoutModeOverride(owner.addOne);
    EXPECT_TRUE(logged(owner));
    ASSERT_EQ(::chmod(path(owner.file).c_str(), 0600), 0);
    EXPECT_EQ(get(owner.file), held);
  }
}

}  // namespace
}  // namespace scanlume::terminals
