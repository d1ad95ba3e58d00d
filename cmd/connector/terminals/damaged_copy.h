#pragma once

// A stored file that cannot be read as what it should be is still somebody's data: before
// anything replaces it, its bytes are kept beside it as <name>.damaged-<unix seconds>.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/files/files.h"

namespace scanlume::terminals {

// The copies of one file; the owner serialises the calls.
class DamagedCopies {
 public:
  // `component` names the file's owner in the log line.
  explicit DamagedCopies(std::string component) : component_(std::move(component)) {}

  // Copies `bytes`, read from `path` while the file had `identity`, to <path>.damaged-<nowUnix>
  // ("-1", "-2" and so on appended when that name is taken), synced, and logs it. A version of
  // the file kept already is not kept again.
  Result<void> keep(const std::filesystem::path& path, const files::FileIdentity& identity,
                    std::string_view bytes, std::int64_t nowUnix);

 private:
  std::string component_;
  std::optional<files::FileIdentity> kept_;
};

}  // namespace scanlume::terminals
