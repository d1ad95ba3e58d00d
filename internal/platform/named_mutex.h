#pragma once

// A mutex that the processes of one user's session share by name, as the desktop manager keeps
// two copies of itself from opening two windows. On Windows it is a named mutex of the session;
// here it is a lock file of that name in the session's runtime folder ($XDG_RUNTIME_DIR, else
// the temporary folder), held with flock: the system lets it go when its holder ends, however
// it ends, so a crashed holder never blocks the next start. The file itself stays.

#include <filesystem>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/sys/fd.h"

namespace scanlume::platform {

class NamedMutex {
 public:
  // Takes the mutex, or learns that another holder has it (existed()). The error when the lock
  // file cannot be opened.
  static Result<NamedMutex> acquire(std::string_view name);

  // Whether another holder had it: this object then holds nothing.
  [[nodiscard]] bool existed() const { return existed_; }

  // The lock file of a name.
  static std::filesystem::path pathOf(std::string_view name);

  // Released when the object goes.

 private:
  NamedMutex(sys::Fd file, bool existed) : file_(std::move(file)), existed_(existed) {}

  sys::Fd file_;
  bool existed_;
};

}  // namespace scanlume::platform
