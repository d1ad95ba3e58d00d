#pragma once

// For tests: the folder of fake Windows tools, a state folder of the test's own named in this
// process's environment (and so in the programs it runs), and what the tools were asked.
//
//   testing::FakeWindowsTools tools;
//   ::setenv("SCANLUME_WINDOWS_TOOLS", tools.folder().c_str(), 1);
//   ... run the code under test ...
//   EXPECT_EQ(tools.calls(), (std::vector<std::string>{"tasklist.exe\t/FI\t..."}));

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support/temp_dir.h"

namespace scanlume::testing {

class FakeWindowsTools {
 public:
  FakeWindowsTools();
  // Ends the programs still listed; the state folder goes with the object.
  ~FakeWindowsTools();
  FakeWindowsTools(const FakeWindowsTools&) = delete;
  FakeWindowsTools& operator=(const FakeWindowsTools&) = delete;

  // Where tasklist.exe, taskkill.exe, sc.exe and CeRHost.exe are.
  static std::filesystem::path folder() { return SCANLUME_FAKE_WINDOWS_TOOLS; }
  const std::filesystem::path& state() const { return state_; }

  // Every run so far: the program's name and its arguments, tab-separated.
  std::vector<std::string> calls() const;
  // The live processes listed under the image name, in no particular order.
  std::vector<pid_t> running(std::string_view image) const;
  // Makes sc.exe know the service.
  void addService(std::string_view name) const;

 private:
  testsupport::TempDir dir_;
  std::filesystem::path state_;
};

}  // namespace scanlume::testing
