#include "internal/files/files.h"

namespace scanlume::files {

Status writeFileAtomic(const std::filesystem::path&, std::string_view, mode_t) {
  return fail("not implemented");
}
Status ensureDir(const std::filesystem::path&, mode_t) {
  return fail("not implemented");
}
Status fsyncDir(const std::filesystem::path&) {
  return fail("not implemented");
}
Result<std::string> readFile(const std::filesystem::path&) {
  return fail("not implemented");
}
Result<std::optional<std::string>> readFileIfExists(const std::filesystem::path&) {
  return fail("not implemented");
}

}  // namespace scanlume::files
