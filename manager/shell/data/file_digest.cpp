/*
 * Feeds the file to an incremental SHA-256 in pieces of up to 64 KiB, so memory use does not grow
 * with the file. The size is the sum of the bytes hashed, so digest and size describe the same
 * reading.
 */
#include "manager/shell/data/file_digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "internal/crypto/crypto.h"
#include "internal/errors/system_error.h"

namespace scanlume::manager {

Result<FileDigest> fileSHA256(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", path));
  crypto::Sha256 digest;
  FileDigest out;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      // A signal interrupted the read before it gave data, so it is simply repeated.
      if (errno == EINTR) continue;
      // Built before the close, which may overwrite errno.
      Error error = systemError("read", path);
      ::close(fd);
      return fail(error);
    }
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    out.size += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  out.sha256 = digest.finishHex();
  return out;
}

}  // namespace scanlume::manager
