#pragma once

// Internal to the Linux stand-ins: reading processes out of /proc.

#include <sys/types.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>

namespace scanlume::platform {

// The process id an entry of /proc stands for; none for the entries that are no process.
inline std::optional<pid_t> processIDOf(const std::filesystem::path& entry) {
  const std::string name = entry.filename().string();
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The file name of the program a process runs; a program file replaced while it runs reads
// as "<name> (deleted)", which counts as the name.
inline std::optional<std::string> programFileName(const std::filesystem::path& process) {
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(process / "exe", error);
  if (error) return std::nullopt;
  std::string name = target.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

}  // namespace scanlume::platform
