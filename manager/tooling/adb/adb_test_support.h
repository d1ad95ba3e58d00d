#pragma once

// The kit over a fake adb (testing/fakeadb): real adb runs, pauses that pass at once.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/clock/pause_recording_clock.h"
#include "internal/json/json.h"
#include "manager/tooling/adb/adb_kit.h"
#include "testing/fakeadb/device_folder.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager::testing {

inline constexpr std::string_view kTestAgent = "com.test.agent";

// The job's lines without their time stamps.
inline std::vector<std::string> jobLines(const JobRegistry& jobs, const Job& job) {
  std::vector<std::string> lines;
  const json::Value view = jobs.view(job);
  for (const json::Value& line : view.find("Logs")->asArray()) {
    const std::string& text = line.asString();
    const std::size_t start = text.find("  ");
    lines.push_back(start == std::string::npos ? text : text.substr(start + 2));
  }
  return lines;
}

class AdbKitTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  clock::PauseRecordingClock clock{clock::SystemTime(std::chrono::seconds(1767225600))};
  EventLog events{DataFolder{dir.path()}};
  JobRegistry jobs{events, clock};
  AdbKit kit{.clock = clock, .jobs = jobs, .agentPackage = std::string(kTestAgent)};
  fakeadb::FakeAdb adb{dir.path(), SCANLUME_FAKE_ADB_BIN};

  const std::filesystem::path& adbPath() const { return adb.program(); }

  // The device's Agent answering its broadcasts with this state.
  fakeadb::Device addAgentDevice(const std::string& serial,
                                 const std::map<std::string, std::string>& state) const {
    fakeadb::Device device = adb.addDevice(serial);
    device.setPackages({{.name = std::string(kTestAgent), .agent = true, .version = "3.2"}});
    device.setAgent(state);
    return device;
  }

  // The job's lines without their time stamps.
  std::vector<std::string> lines(const Job& job) const { return jobLines(jobs, job); }

  // The adb invocations whose command (after "-s" and the serial) begins with the word.
  std::size_t callsOf(const std::string& verb) const {
    std::size_t count = 0;
    for (const fakeadb::Words& call : adb.calls()) {
      const std::size_t first = !call.empty() && call[0] == "-s" ? 2 : 0;
      if (call.size() > first && call[first] == verb) ++count;
    }
    return count;
  }
};

}  // namespace scanlume::manager::testing
