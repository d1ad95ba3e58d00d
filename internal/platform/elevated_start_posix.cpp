#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "internal/crypto/crypto.h"
#include "internal/errors/system_error.h"
#include "internal/platform/detached_start.h"
#include "internal/platform/elevated_start.h"
#include "internal/sys/fd.h"
#include "internal/text/ascii.h"

namespace scanlume::platform {

namespace {

constexpr mode_t kOwnerOnly = 0700;

Result<void> checkFolder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(systemError("stat", folder));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return fail("каталог установщика доступен для записи другим: " + folder.string(),
                ErrorKind::conflict);
  }
  return {};
}

// The SHA-256 and size of the open file's content, read from its start.
Result<std::pair<std::string, std::uint64_t>> digestOf(int fd, const std::filesystem::path& path) {
  crypto::Sha256 hash;
  std::array<char, 1 << 16> buffer{};
  std::uint64_t total = 0;
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path));
    }
    if (got == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    offset += got;
    total += static_cast<std::uint64_t>(got);
  }
  return std::pair{hash.finishHex(), total};
}

}  // namespace

Result<void> shellExecuteRunAs(const VerifiedProgram& program) {
  const std::filesystem::path folder = program.path.parent_path();
  if (auto safe = checkFolder(folder); !safe) return safe;
  sys::Fd file(::open(program.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::unexpected(systemError("open", program.path));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(systemError("stat", program.path));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail("установщик не является файлом владельца: " + program.path.string(),
                ErrorKind::conflict);
  }
  if (::fchmod(file.get(), kOwnerOnly) != 0) {
    return std::unexpected(systemError("chmod", program.path));
  }
  auto digest = digestOf(file.get(), program.path);
  if (!digest) return std::unexpected(digest.error());
  if (digest->second != program.size ||
      !text::equalsIgnoreAsciiCase(digest->first, program.sha256)) {
    return fail("файл установщика изменился после проверки: получен SHA-256 " + digest->first,
                ErrorKind::conflict);
  }
  // Started from the descriptor just hashed, so a file put in its place by name is never run.
  auto started = startDetached({.program = kPassedProgramPath,
                                .workingFolder = folder,
                                .passedDescriptor = file.get()});
  if (!started) return std::unexpected(started.error());
  reapWhenEnded(*started);
  return {};
}

}  // namespace scanlume::platform
