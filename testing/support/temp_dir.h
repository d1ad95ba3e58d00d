#pragma once

// A fresh folder for one test, removed with everything in it when the test ends.

#include <filesystem>
#include <string>

namespace scanlume::testsupport {

class TempDir {
 public:
  // Made under the machine's temporary folder, or under `base` when given.
  TempDir();
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A folder in memory where the machine has one (/dev/shm), else the temporary folder: for
// tests about locking and concurrency, not durability, whose many synced writes would otherwise
// wait on the disk.
std::filesystem::path memoryBackedBase();

}  // namespace scanlume::testsupport
