/*
 * Creates uniquely named folders, deleted with their owning object, and picks a base for them.
 */
#include "testing/support/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <system_error>

namespace scanlume::testsupport {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string pattern = (base / "scanlume-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the created folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path memoryBackedBase() {
  std::error_code error;
  if (std::filesystem::is_directory("/dev/shm", error)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

}  // namespace scanlume::testsupport
