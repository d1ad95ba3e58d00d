/*
 * Runs ConfigCache against a real file in a temporary folder with a loader that counts its calls,
 * so a test can tell a cached answer from a fresh read. The cases cover an unchanged file, a
 * replaced one, one edited in place, and one that is missing or removed.
 */
#include "internal/runtimecfg/config_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/files/files.h"
#include "testing/support/temp_dir.h"

namespace scanlume::runtimecfg {
namespace {

class ConfigCacheTest : public ::testing::Test {
 protected:
  void write(const std::string& bytes) { ASSERT_TRUE(files::writeFileAtomic(path_, bytes, 0600)); }

  std::string loaded() {
    auto config = cache_.load();
    return config ? (*config)->device_name : "error: " + config.error().message;
  }

  // cache_ takes path_, which is built from dir_, so the three must stay declared in this order.
  testsupport::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "config.json";
  int loads_ = 0;
  // The loader reads the file's text into device_name and counts its calls.
  ConfigCache cache_{path_, [this]() -> Result<RuntimeConfig> {
                       ++loads_;
                       std::ifstream in(path_);
                       if (!in) return fail("config.json missing");
                       RuntimeConfig config;
                       std::getline(in, config.device_name);
                       return config;
                     }};
};

TEST_F(ConfigCacheTest, UnchangedFileIsReadOnce) {
  write("a");
  EXPECT_EQ(loaded(), "a");
  EXPECT_EQ(loaded(), "a");
  EXPECT_EQ(loads_, 1);
}

TEST_F(ConfigCacheTest, EveryEditIsSeenByTheNextLoad) {
  write("a");
  EXPECT_EQ(loaded(), "a");
  // Replaced with the same size: a new file.
  write("b");
  EXPECT_EQ(loaded(), "b");
  // Changed in place, same size, only the modification time tells.
  {
    std::fstream in(path_, std::ios::in | std::ios::out);
    in << "c";
  }
  // Leaves the access time alone and sets the modification time to 1 s and 5 ns past the epoch, so
  // the difference does not depend on the clock's resolution.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  EXPECT_EQ(loaded(), "c");
  EXPECT_EQ(loads_, 3);
}

TEST_F(ConfigCacheTest, MissingFileAndFailuresAreNeverKept) {
  EXPECT_EQ(loaded(), "error: config.json missing");
  EXPECT_EQ(loaded(), "error: config.json missing");
  // A failed load leaves nothing cached, so the second attempt runs the loader again.
  EXPECT_EQ(loads_, 2);
  write("a");
  EXPECT_EQ(loaded(), "a");
  std::filesystem::remove(path_);
  EXPECT_EQ(loaded(), "error: config.json missing");
}

}  // namespace
}  // namespace scanlume::runtimecfg
