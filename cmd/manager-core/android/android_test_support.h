#pragma once

// The core over a fake adb (testing/fakeadb) configured as its adb_path, with PATH emptied so
// that no adb of the machine is found.

#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "cmd/manager-core/front/test_support.h"
#include "internal/clock/pause_recording_clock.h"
#include "internal/runtimecfg/store.h"
#include "testing/fakeadb/device_folder.h"

namespace scanlume::managercore::testing {

using clock::PauseRecordingClock;

class AndroidTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    std::filesystem::create_directories(path("empty-path"));
    ::setenv("PATH", path("empty-path").c_str(), 1);
    adb_.emplace(path("fake"), SCANLUME_FAKE_ADB_BIN);
  }

  // Saves adb_path: the fake adb, or the given path.
  void configureADB(std::optional<std::string> adbPath = std::nullopt) {
    runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
    config.adb_path = adbPath ? *adbPath : adb().program().string();
    ASSERT_TRUE(configStore_.save(config));
  }

  std::string savedADBPath() { return configStore_.load().value().adb_path; }

  const fakeadb::FakeAdb& adb() const { return *adb_; }

  std::optional<fakeadb::FakeAdb> adb_;
};

}  // namespace scanlume::managercore::testing
