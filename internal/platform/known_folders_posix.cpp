/*
 * Resolves folders from environment variables and from /proc, treating an unset variable and an
 * empty one alike. The paths are only computed: no folder is created or checked for existence.
 */
#include <cstdlib>
#include <string_view>

#include "internal/platform/known_folders.h"

namespace scanlume::platform {

namespace {

// The view points into the environment itself, so callers copy it into a string before returning.
std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

std::string programDataFolder() {
  std::string_view value = environment("ProgramData");
  if (!value.empty()) return std::string(value);
  return "/var/lib";
}

std::optional<std::string> userConfigFolder() {
  // A relative or empty value is passed over and HOME decides instead.
  if (std::string_view xdg = environment("XDG_CONFIG_HOME"); xdg.starts_with('/')) {
    return std::string(xdg);
  }
  std::string_view home = environment("HOME");
  if (home.empty()) return std::nullopt;
  return std::string(home) + "/.config";
}

Result<std::filesystem::path> ownProgramFolder() {
  std::error_code error;
  // The kernel keeps this link, so the answer does not depend on the working directory or argv[0].
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("readlink /proc/self/exe: " + error.message());
  return self.parent_path();
}

}  // namespace scanlume::platform
