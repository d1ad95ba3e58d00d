/*
 * Unpacks a ZIP in stages: the end records' claims are judged, libzip opens the archive, entries
 * are checked and written one by one into a temporary folder, and that folder is renamed onto the
 * target. For each entry the name is judged first, then its type and the running total of declared
 * sizes, and its data is copied last. Errors travel up as Result values, and the temporary
 * folder's destructor clears up on each return. A separate search finds one file by name in an
 * unpacked tree.
 */
#include "manager/onec/unpack.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <memory>
#include <optional>

#include "internal/errors/system_error.h"
#include "internal/files/files.h"
#include "internal/sys/fd.h"
#include "internal/text/ascii.h"
#include "manager/onec/windows_path.h"
#include "manager/onec/zip_end_records.h"

namespace scanlume::manager::onec {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::size_t kBufferSize = 64 * 1024;

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

struct EntryInfo {
  bool folder = false;
  // A symbolic link, a device, a named pipe or a socket.
  bool special = false;
  // Zero when the archive gives no size; writeEntry then accepts the entry only if it holds no
  // bytes.
  std::uint64_t size = 0;
};

// Serves codes from both zip_open and zip_fclose. The text is copied into the Error before
// zip_error_fini, which may free the string that zip_error_strerror returned.
Error zipOpenError(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  Error out(std::string("zip: ") + zip_error_strerror(&error));
  zip_error_fini(&error);
  return out;
}

Result<EntryInfo> entryInfo(zip_t* archive, zip_uint64_t index, std::string_view name) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0) {
    return fail(std::string("zip: ") + zip_strerror(archive));
  }
  EntryInfo info;
  info.size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
  // Read from the raw name, because cleanWindowsPath drops a trailing separator and with it this
  // mark of a folder.
  info.folder = name.ends_with('/') || name.ends_with('\\');
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 &&
      (system == ZIP_OPSYS_UNIX || system == ZIP_OPSYS_MACINTOSH)) {
    // Archives made on Unix keep st_mode in the upper 16 bits, so 0xA1FF0000 gives 0120777, a
    // symbolic link.
    const mode_t mode = static_cast<mode_t>(attributes >> 16);
    switch (mode & S_IFMT) {
      case S_IFDIR:
        info.folder = true;
        break;
      case S_IFLNK:
      case S_IFCHR:
      case S_IFBLK:
      case S_IFIFO:
      case S_IFSOCK:
        info.special = true;
        break;
      default:
        break;
    }
  }
  return info;
}

// Copies one entry's data into a new file; the first of the copy, file-close and entry-close
// errors.
Result<void> writeEntry(zip_t* archive, zip_uint64_t index, std::uint64_t declared,
                        const fs::path& path) {
  zip_file_t* entry = zip_fopen_index(archive, index, 0);
  if (!entry) return fail(std::string("zip: ") + zip_strerror(archive));
  sys::Fd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!file) {
    // Taken before zip_fclose, which may change errno.
    const Error opened = systemError("open", path);
    zip_fclose(entry);
    return fail(opened);
  }
  std::optional<Error> copyError;
  std::array<char, kBufferSize> buffer;
  std::uint64_t copied = 0;
  // One byte past the declared size tells a longer entry from an exact one.
  while (!copyError && copied <= declared) {
    // For 5 declared bytes the first read asks for 6. A sound entry gives 5, then 0 on the next
    // read, where libzip has reached the end and compares the checksum; a longer one gives 6 and
    // fails the count check below.
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), declared + 1 - copied);
    const zip_int64_t got = zip_fread(entry, buffer.data(), want);
    if (got < 0) {
      copyError = Error(std::string("zip: ") + zip_file_strerror(entry));
      break;
    }
    if (got == 0) break;
    for (std::size_t written = 0; written < static_cast<std::size_t>(got);) {
      const ssize_t n = ::write(file.get(), buffer.data() + written, got - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        copyError = systemError("write", path);
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    copied += static_cast<std::uint64_t>(got);
  }
  if (!copyError && copied != declared) {
    copyError = Error(fmt::format("zip: entry holds {} bytes, {} declared", copied, declared));
  }
  std::optional<Error> closeError;
  // release() hands the descriptor over so that Fd does not close it a second time; close itself
  // can report a write that failed late.
  if (::close(file.release()) != 0) closeError = systemError("close", path);
  const int entryClosed = zip_fclose(entry);
  if (copyError) return fail(*copyError);
  if (closeError) return fail(*closeError);
  if (entryClosed != 0) return fail(zipOpenError(entryClosed));
  return {};
}

// Every entry of the archive written below `folder`.
Result<void> unpackInto(zip_t* archive, std::uint64_t count, const fs::path& folder,
                        const UnpackLimits& limits) {
  std::uint64_t total = 0;
  for (zip_uint64_t index = 0; index < count; ++index) {
    // Raw bytes, with no conversion by libzip, so the checks and the error messages see the name
    // as stored.
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (!raw) return fail(std::string("zip: ") + zip_strerror(archive));
    const std::string_view name(raw);
    const std::string cleaned = cleanWindowsPath(name);
    // Entries such as "./" stand for the folder itself, which already exists.
    if (name.empty() || cleaned == ".") continue;
    const fs::path path = joinedBelow(folder, cleaned);
    if (isRootedOrDrive(cleaned) || climbsOut(cleaned) || namesDevice(cleaned) ||
        !isWithinDir(folder, path)) {
      return fail(fmt::format("опасный путь в ZIP: {}", name), ErrorKind::invalidInput);
    }
    auto info = entryInfo(archive, index, name);
    if (!info) return std::unexpected(info.error());
    if (info->special) {
      return fail(fmt::format("недопустимый тип файла в ZIP: {}", name), ErrorKind::invalidInput);
    }
    if (info->folder) {
      if (auto made = files::ensureDir(path, kFolderMode); !made) return made;
      continue;
    }
    total += info->size;
    if (total > limits.maxTotalBytes) {
      return fail("распакованный пакет превышает допустимый размер", ErrorKind::tooLarge);
    }
    // An archive may hold "deep\win\name.txt" with no entries for its folders.
    if (auto made = files::ensureDir(path.parent_path(), kFolderMode); !made) return made;
    if (auto written = writeEntry(archive, index, info->size, path); !written) return written;
  }
  return {};
}

// Moves the unpacked folder onto the target, keeping the previous target until it is in place.
Result<void> swapIn(const fs::path& unpacked, const fs::path& target) {
  const fs::path old = target.string() + ".old";
  std::error_code error;
  fs::remove_all(old, error);
  if (error) return fail(systemError("remove", old, error.value()));
  // symlink_status does not follow a link, so a target that is a dangling link still counts as
  // present and is moved aside.
  const bool hadTarget = fs::symlink_status(target, error).type() != fs::file_type::not_found;
  // A missing target can set an error code too, and that is the normal case of a first install.
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail(systemError("stat", target, error.value()));
  }
  if (hadTarget) {
    fs::rename(target, old, error);
    if (error) return fail(systemError("rename", target, error.value()));
  }
  fs::rename(unpacked, target, error);
  if (error) {
    // Built first, because the rename back overwrites the error code.
    const Error moved = systemError("rename", unpacked, error.value());
    if (hadTarget) fs::rename(old, target, error);
    return fail(moved);
  }
  // The new package is already in place, so a failure here is not reported; the next swap begins
  // by removing what is left.
  fs::remove_all(old, error);
  return {};
}

// The temporary folder, removed whichever way the unpacking ends.
struct TemporaryFolder {
  fs::path path;
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

}  // namespace

Result<void> extractZipSafely(const fs::path& zipPath, const fs::path& target,
                              const UnpackLimits& limits) {
  constexpr std::string_view kBadCount = "недопустимое количество файлов в архиве";
  // Must precede zip_open, which reads the central directory into memory.
  auto claim = largestDirectoryClaim(zipPath);
  if (!claim) return std::unexpected(claim.error());
  if (claim->entries > limits.maxEntries || claim->bytes > limits.maxDirectoryBytes) {
    return fail(std::string(kBadCount), ErrorKind::invalidInput);
  }
  int openError = 0;
  Archive archive(zip_open(zipPath.c_str(), ZIP_RDONLY, &openError), zip_discard);
  if (!archive) return fail(zipOpenError(openError));
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // libzip's own count is judged again, and an archive of no entries is refused here, since a
  // claim of zero passes the test above.
  if (count <= 0 || static_cast<std::uint64_t>(count) > limits.maxEntries) {
    return fail(std::string(kBadCount), ErrorKind::invalidInput);
  }
  if (auto made = files::ensureDir(target.parent_path(), kFolderMode); !made) return made;
  // Under the target's parent so that swapIn can rename instead of copying. mkdtemp replaces the
  // X's in place and creates the folder 0700, the mode the target ends up with.
  std::string pattern = (target.parent_path() / ".extract-XXXXXX").string();
  TemporaryFolder temporary;
  if (!::mkdtemp(pattern.data())) return fail(systemError("mkdtemp", target.parent_path()));
  // Set only once the folder exists; until then the destructor has nothing to remove.
  temporary.path = pattern;
  if (auto unpacked =
          unpackInto(archive.get(), static_cast<std::uint64_t>(count), temporary.path, limits);
      !unpacked) {
    return unpacked;
  }
  return swapIn(temporary.path, target);
}

Result<fs::path> findSingleFile(const fs::path& root, std::string_view name) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // A link is judged as itself, so a link to a folder counts as a file here, and the walk does
    // not enter it.
    const bool folder = it->symlink_status(error).type() == fs::file_type::directory;
    if (error) break;
    if (folder) continue;
    if (text::equalsIgnoreAsciiCase(it->path().filename().string(), name)) {
      found.push_back(it->path());
    }
  }
  if (error) return fail(systemError("walk", root, error.value()));
  if (found.size() != 1) {
    return fail(fmt::format("ожидался один {}, найдено: {}", name, found.size()),
                ErrorKind::invalidInput);
  }
  return found.front();
}

}  // namespace scanlume::manager::onec
