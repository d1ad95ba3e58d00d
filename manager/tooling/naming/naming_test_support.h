#pragma once

// The terminal tools over the fake adb with one attached device "R1", beside the fleet's
// in-process peers: the core's configuration naming the fake adb, the naming context (and through
// it the ADB kit) as the program composes it, on a clock whose pauses pass at once.

#include <chrono>
#include <string>

#include "internal/clock/pause_recording_clock.h"
#include "manager/tooling/fleet/fleet_test_support.h"
#include "manager/tooling/naming/naming.h"
#include "testing/fakeadb/device_folder.h"

namespace scanlume::manager::testing {

inline constexpr std::string_view kTestAgentPackage = "com.test.agent";

class DeviceToolsTest : public FleetServicesTest {
 protected:
  fakeadb::FakeAdb adb{dir.path(), SCANLUME_FAKE_ADB_BIN};
  clock::PauseRecordingClock adbClock{clock::SystemTime(std::chrono::seconds(kNow))};
  JobRegistry jobs{events, adbClock};
  NamingContext naming{
      .adb = {.clock = adbClock, .jobs = jobs, .agentPackage = std::string(kTestAgentPackage)},
      .fleet = fleet,
      .core = [this](std::string_view method, std::string_view path, const json::Value* body) {
        return coreClient.request(method, path, body);
      }};
  fakeadb::Device device = adb.addDevice("R1");

  // The core's configuration names the fake adb (with blanks around it, as it may be typed).
  void SetUp() override {
    FleetServicesTest::SetUp();
    core.setReply("/api/config", 200,
                  json::Value::object({{"installation_id", "inst-1"},
                                       {"machine_id", "m-1"},
                                       {"adb_path", " " + adb.program().string() + " "}}));
  }
};

}  // namespace scanlume::manager::testing
