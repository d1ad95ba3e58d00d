/*
 * Checks a program file against an expected size and SHA-256 and starts it from the descriptor
 * that was checked. The folder is judged first, then the file is opened once, and its type, owner,
 * mode and digest are all handled through that descriptor. Any failure returns before the start.
 * After the start the exit is left to a collecting thread, so the caller does not wait.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/errors/system_error.h"
#include "internal/files/digest.h"
#include "internal/platform/detached_start.h"
#include "internal/platform/elevated_start.h"
#include "internal/sys/fd.h"
#include "internal/text/ascii.h"

namespace scanlume::platform {

namespace {

constexpr mode_t kOwnerOnly = 0700;

// lstat judges a link itself, so a link to a private folder is refused. Any group or other
// permission is too: 0755 & 077 leaves 055.
Result<void> checkFolder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(systemError("stat", folder));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return fail("каталог установщика доступен для записи другим: " + folder.string(),
                ErrorKind::conflict);
  }
  return {};
}

}  // namespace

Result<void> shellExecuteRunAs(const VerifiedProgram& program) {
  const std::filesystem::path folder = program.path.parent_path();
  if (auto safe = checkFolder(folder); !safe) return safe;
  // O_NOFOLLOW makes the open fail when the last part of the path is a link.
  sys::Fd file(::open(program.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::unexpected(systemError("open", program.path));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(systemError("stat", program.path));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail("установщик не является файлом владельца: " + program.path.string(),
                ErrorKind::conflict);
  }
  // Starting needs execute permission, which a file saved as 0600 lacks.
  if (::fchmod(file.get(), kOwnerOnly) != 0) {
    return std::unexpected(systemError("chmod", program.path));
  }
  auto digest = files::fileSHA256(file.get(), program.path);
  if (!digest) return std::unexpected(digest.error());
  // The hex is compared ignoring case, as the caller may give either.
  if (digest->size != program.size ||
      !text::equalsIgnoreAsciiCase(digest->sha256, program.sha256)) {
    return fail("файл установщика изменился после проверки: получен SHA-256 " + digest->sha256,
                ErrorKind::conflict);
  }
  // Started from the descriptor just hashed, so a file put in its place by name is never run.
  auto started = startDetached({.program = kPassedProgramPath,
                                .workingFolder = folder,
                                .passedDescriptor = file.get()});
  // The child has its own copy at descriptor 3, so closing this one on return does not affect it.
  if (!started) return std::unexpected(started.error());
  reapWhenEnded(*started);
  return {};
}

}  // namespace scanlume::platform
