#pragma once

// A JSON file beside the registry (bootstrap codes, pending agents) that its owner reads whole
// and replaces whole, under the owner's lock. What it holds is not lost to a replacement: a file
// that cannot be read is not replaced until it can be read again, and bytes that are not what
// it should hold are kept aside first (DamagedCopies).
//
//   auto bytes = file.read();
//   auto list = bytes ? parse(*bytes) : std::nullopt;
//   if (bytes && !list) file.damaged(*bytes, now);
//   ... change the list ...
//   (void)file.replace(serialized);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/connector/terminals/damaged_copy.h"
#include "internal/errors/error.h"
#include "internal/files/files.h"

namespace scanlume::terminals {

// Not thread-safe: the owner serialises every call.
class SideFile {
 public:
  // `component` names the owner in log lines.
  SideFile(std::filesystem::path path, std::string component);

  // The file's bytes; nullopt when there is no file, or when it cannot be read (a log line, and
  // replace fails until a read succeeds).
  std::optional<std::string> read();
  // Tells that the bytes of the last read are not what the file should hold: they are kept
  // aside, logged; when they cannot be, replace fails until a read succeeds again.
  void damaged(std::string_view bytes, std::int64_t nowUnix);
  // Replaces the file through <path>.new (mode 0600), unless the last read left a file behind
  // that is neither read nor kept aside.
  Result<void> replace(std::string_view bytes);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  void refuseReplace(const Error& cause);

  const std::filesystem::path path_;
  const std::string component_;
  DamagedCopies copies_;
  // The version of the file the last read found.
  std::optional<files::FileIdentity> identity_;
  // Why the file must not be replaced, while it must not.
  std::optional<Error> refused_;
};

}  // namespace scanlume::terminals
