#pragma once

// An advisory lock (flock) on a file: the system lets it go when its holder ends, however it
// ends, so a crashed holder never blocks the next one. The file is opened close-on-exec, so the
// programs a holder starts do not hold the lock, and never through a link that another user may
// have put in its place. The file itself stays.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "internal/errors/error.h"
#include "internal/sys/fd.h"

namespace scanlume::platform {

// flock on an open file, taken again when a signal interrupts it: 0, or -1 with errno.
int lockFile(int fd, int operation);

// Opens the file (made with `mode` when missing) and locks it exclusively without waiting: the
// open file, which holds the lock until it is closed; none while another holder has it; the
// error when the file cannot be opened or locked.
Result<std::optional<sys::Fd>> tryLockExclusive(const std::filesystem::path& path, mode_t mode);
// The same with a shared lock, which any number of holders take together and an exclusive
// holder keeps out.
Result<std::optional<sys::Fd>> tryLockShared(const std::filesystem::path& path, mode_t mode);

}  // namespace scanlume::platform
