#pragma once

// A fresh data folder per test with its configuration store, and small file helpers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/clock/stepping_clock.h"
#include "internal/runtimecfg/store.h"
#include "testing/support/temp_dir.h"

namespace scanlume::runtimecfg::testing {

namespace fs = std::filesystem;

using SteppingClock = clock::SteppingClock;

// Restores the process umask at the end of a test.
struct UmaskScope {
  explicit UmaskScope(mode_t mask) : previous(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous); }
  mode_t previous;
};

class DataDirTest : public ::testing::Test {
 protected:
  fs::path path(std::string_view name) const { return dir_ / name; }

  void put(std::string_view name, std::string_view content) const {
    fs::create_directories(path(name).parent_path());
    std::ofstream(path(name), std::ios::binary) << content;
  }

  std::string get(std::string_view name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  bool exists(std::string_view name) const { return fs::exists(path(name)); }

  mode_t modeOf(std::string_view name) const {
    struct stat info {};
    EXPECT_EQ(::stat(path(name).c_str(), &info), 0) << name;
    return info.st_mode & 07777;
  }

  // Names in the folder that start with the prefix, ascending.
  std::vector<std::string> named(std::string_view prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Sets a file's modification time (the wall-clock time point given).
  void touch(std::string_view name, std::chrono::system_clock::time_point when) const {
    auto since = when.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = seconds.count();
    times[0].tv_nsec = times[1].tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0) << name;
  }

  testsupport::TempDir temp_;
  fs::path dir_ = temp_.path();
  // config.json of the folder, as the test itself reads and writes it.
  ConfigStore configStore_{dir_};
};

}  // namespace scanlume::runtimecfg::testing
