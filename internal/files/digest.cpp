/*
 * Hashes a file in pieces of at most 65536 bytes; the path overload opens the file and leaves the
 * reading to the descriptor overload.
 */
#include "internal/files/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/errors/system_error.h"
#include "internal/sys/fd.h"

namespace scanlume::files {

namespace fs = std::filesystem;

Result<FileDigest> fileSHA256(const fs::path& path) {
  sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(systemError("open", path));
  return fileSHA256(fd.get(), path);
}

Result<FileDigest> fileSHA256(int fd, const fs::path& path) {
  crypto::Sha256 digest;
  FileDigest out;
  std::vector<char> buffer(65536);
  for (;;) {
    // The size so far is also the next offset, so the descriptor's own position is neither used
    // nor moved. With full reads, 200000 bytes are taken at 0, 65536, 131072 and 196608, and the
    // read at 200000 returns 0.
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(out.size));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path));
    }
    if (got == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    out.size += static_cast<std::uint64_t>(got);
  }
  out.sha256 = digest.finishHex();
  return out;
}

}  // namespace scanlume::files
