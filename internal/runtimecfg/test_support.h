#pragma once

// A fresh data folder per test, named in SCANLUME_CONNECTOR_DATA, and small file helpers.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace scanlume::runtimecfg::testing {

namespace fs = std::filesystem;

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "runtimecfg_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::setenv("SCANLUME_CONNECTOR_DATA", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SCANLUME_CONNECTOR_DATA");
    fs::remove_all(dir_);
  }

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

  fs::path dir_;
};

}  // namespace scanlume::runtimecfg::testing
