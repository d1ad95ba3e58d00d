/*
 * Finds the largest entry count and directory size that a ZIP's end records claim, reading just
 * the file's tail and, where a locator points to one, a ZIP64 record. The scan visits each offset
 * of the tail, since a comment may itself hold a signature and a reader could settle on either
 * record. A file with no end record is not an error here: the result keeps its initial values and
 * the verdict is left to the reader.
 */
#include "manager/onec/zip_end_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "internal/errors/system_error.h"
#include "internal/sys/fd.h"

namespace scanlume::manager::onec {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;           // "PK\5\6"
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;  // "PK\6\7"
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;      // "PK\6\6"
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
// The end record, the longest comment after it and the ZIP64 locator before it.
constexpr std::size_t kTailSize = kZip64LocatorSize + kEndSize + 0xffff;

std::uint64_t littleEndian(const unsigned char* bytes, std::size_t width) {
  std::uint64_t value = 0;
  // Starts from the last byte, which is the highest: 50 4b 05 06 becomes 0x06054b50.
  for (std::size_t i = width; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

// Reads exactly `size` bytes at `offset`; false when the file ends first.
Result<bool> readAt(int fd, unsigned char* into, std::size_t size, std::uint64_t offset,
                    const std::filesystem::path& path) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(systemError("read", path));
    if (got == 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The claim of the ZIP64 record the locator points at; none when there is no such record, which
// no reader would take either.
Result<std::optional<DirectoryClaim>> zip64Claim(int fd, const unsigned char* locator,
                                                 const std::filesystem::path& path) {
  std::array<unsigned char, kZip64EndSize> record{};
  // The locator's offset field follows its 4-byte signature and 4-byte disk number.
  auto read = readAt(fd, record.data(), record.size(), littleEndian(locator + 8, 8), path);
  if (!read) return std::unexpected(read.error());
  if (!*read || littleEndian(record.data(), 4) != kZip64EndSignature) return std::nullopt;
  return DirectoryClaim{
      .entries = std::max(littleEndian(&record[24], 8), littleEndian(&record[32], 8)),
      .bytes = littleEndian(&record[40], 8)};
}

}  // namespace

Result<DirectoryClaim> largestDirectoryClaim(const std::filesystem::path& zipPath) {
  sys::Fd file(::open(zipPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(systemError("open", zipPath));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(systemError("stat", zipPath));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // The tail is at most 20 + 22 + 65535 = 65577 bytes; a smaller file is read whole.
  const std::uint64_t start = size > kTailSize ? size - kTailSize : 0;
  std::string tail(size - start, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(tail.data());
  auto read = readAt(file.get(), bytes, tail.size(), start, zipPath);
  if (!read) return std::unexpected(read.error());
  // The file became shorter after fstat; a read that meets the end sets no errno, so EIO is given.
  if (!*read) return fail(systemError("read", zipPath, EIO));

  DirectoryClaim largest;
  // Written as a sum, because tail.size() - kEndSize would wrap for a tail under 22 bytes.
  for (std::size_t at = 0; at + kEndSize <= tail.size(); ++at) {
    if (littleEndian(bytes + at, 4) != kEndSignature) continue;
    std::optional<DirectoryClaim> claim =
        DirectoryClaim{.entries = std::max(littleEndian(bytes + at + 8, 2),
                                           littleEndian(bytes + at + 10, 2)),
                       .bytes = littleEndian(bytes + at + 12, 4)};
    if (at >= kZip64LocatorSize &&
        littleEndian(bytes + at - kZip64LocatorSize, 4) == kZip64LocatorSignature) {
      auto zip64 = zip64Claim(file.get(), bytes + at - kZip64LocatorSize, zipPath);
      if (!zip64) return std::unexpected(zip64.error());
      // The ZIP64 claim replaces the plain one, whose fields may hold just 0xffff markers; when
      // there is none, this record drops out of the scan.
      claim = *zip64;
    }
    if (!claim) continue;
    // Each field keeps its own maximum, so the two may come from different records.
    largest.entries = std::max(largest.entries, claim->entries);
    largest.bytes = std::max(largest.bytes, claim->bytes);
  }
  return largest;
}

}  // namespace scanlume::manager::onec
