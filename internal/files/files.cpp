/*
 * Replaces, creates and reads whole files so that the target name shows complete content only. A
 * write fills a temporary beside the target: createTemporary or the fixed .new name opens it,
 * writeTemporary fills, syncs and closes it, and replaceWithTemporary renames it into place and
 * syncs the folder. createFileExclusive shares the first steps but links instead of renaming, so a
 * taken name is refused. The calls share no state in memory; what a killed process leaves on disk
 * is found again by its name in removeLeftoverTemporaries.
 */
#include "internal/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/errors/system_error.h"
#include "internal/sys/fd.h"

namespace scanlume::files {

namespace {

namespace fs = std::filesystem;

// write() may take only part of the data, so the view shrinks by what was written until nothing is
// left.
Result<void> writeAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path));
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// A bare name such as config.json has an empty parent, which open() would reject, so the current
// folder stands in.
fs::path folderOf(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

constexpr std::size_t kRandomBytesInName = 6;
constexpr std::string_view kHexTemporarySuffix = ".tmp";
constexpr std::string_view kNewSuffix = ".new";

std::string hexTemporaryName(std::string_view targetName, std::uint64_t random) {
  return std::string(targetName) + "." +
         crypto::hexEncode(
             std::string_view(reinterpret_cast<const char*>(&random), kRandomBytesInName)) +
         std::string(kHexTemporarySuffix);
}

// Whether `name` is one that hexTemporaryName gives for a file whose name begins with `prefix`.
bool isHexTemporaryOf(std::string_view name, std::string_view prefix) {
  constexpr std::size_t kHexDigits = 2 * kRandomBytesInName;
  if (!name.starts_with(prefix) || !name.ends_with(kHexTemporarySuffix)) return false;
  name.remove_suffix(kHexTemporarySuffix.size());
  // The length is checked first to keep the indexing in range. With the prefix devices.json (12
  // characters) at least 12 + 1 + 12 = 25 are needed; at exactly 25 the dot after the prefix and
  // the dot before the digits are the same one.
  if (name.size() < prefix.size() + 1 + kHexDigits || name[prefix.size()] != '.') return false;
  const std::string_view digits = name.substr(name.size() - kHexDigits);
  return name[name.size() - kHexDigits - 1] == '.' &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Creates a new, empty file beside the target under an unused random name.
Result<std::pair<fs::path, int>> createTemporary(const fs::path& target,
                                                 TemporaryNamer namer = hexTemporaryName) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint64_t random = 0;
    std::string bytes = crypto::randomBytes(sizeof random);
    std::memcpy(&random, bytes.data(), sizeof random);
    fs::path temporary = target.parent_path() / namer(target.filename().string(), random);
    // O_EXCL makes a taken name, even a dangling link, fail with EEXIST, the one error that earns
    // another draw. The file stays 0600 until writeTemporary sets the final mode. The caller takes
    // over descriptor and file.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{temporary, fd};
    if (errno != EEXIST) return fail(systemError("create", temporary));
  }
  return fail("create temporary file beside " + target.string() + ": no unused name");
}

// Collects small pieces into large writes.
class BufferedWriter {
 public:
  BufferedWriter(int fd, const fs::path& path) : fd_(fd), path_(path) {}
  // Flushes first when the piece does not fit, which keeps the pieces in order and the buffer
  // within 1 MiB. With 700,000 bytes held, a piece of 400,000 makes 1,100,000 > 1,048,576: the
  // 700,000 are written and the 400,000 start the next buffer. A piece above the limit by itself
  // bypasses the buffer.
  Result<void> append(std::string_view piece) {
    if (buffer_.size() + piece.size() > kFlushAt) {
      if (auto flushed = flush(); !flushed) return flushed;
      if (piece.size() > kFlushAt) return writeAll(fd_, piece, path_);
    }
    buffer_.append(piece);
    return {};
  }
  // Must follow the last append, as no destructor writes the rest. The buffer is emptied on
  // failure too, so the caller has to pass the error on.
  Result<void> flush() {
    auto written = writeAll(fd_, buffer_, path_);
    buffer_.clear();
    return written;
  }

 private:
  static constexpr std::size_t kFlushAt = 1u << 20;
  int fd_;
  const fs::path& path_;
  std::string buffer_;
};

Result<void> writeTemporary(int rawFd, const fs::path& temporary, const ContentProducer& produce,
                            mode_t mode) {
  sys::Fd fd(rawFd);
  if (::fchmod(fd.get(), mode) != 0) return fail(systemError("chmod", temporary));
  BufferedWriter writer(fd.get(), temporary);
  if (auto produced = produce([&](std::string_view piece) { return writer.append(piece); });
      !produced) {
    return produced;
  }
  if (auto written = writer.flush(); !written) return written;
  // Has to come before the rename or link, or a crash could leave the final name on a file whose
  // data never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(systemError("sync", temporary));
  // A failed close can mean lost data.
  if (::close(fd.release()) != 0) return fail(systemError("close", temporary));
  return {};
}

// A producer of one piece held in memory.
ContentProducer wholeContent(std::string_view data) {
  // Captures the view, not the bytes, so the data must stay alive until the producer has run.
  return [data](const ContentSink& sink) { return sink(data); };
}

// Writes the open temporary and renames it over `target`; the temporary is gone either way.
Result<void> replaceWithTemporary(const fs::path& target, const fs::path& temporary, int fd,
                                  const ContentProducer& produce, mode_t mode) {
  Result<void> result = writeTemporary(fd, temporary, produce, mode);
  if (result && ::rename(temporary.c_str(), target.c_str()) != 0) {
    result = fail(systemError("rename", temporary));
  }
  if (!result) {
    ::unlink(temporary.c_str());
    return result;
  }
  // The new content is already in place here: an error now says only that the rename may not
  // survive a crash.
  return fsyncDir(folderOf(target));
}

// The content of an open file, or the errno of the failure.
Result<std::string> readOpen(int rawFd, const fs::path& path) {
  sys::Fd fd(rawFd);
  std::string content;
  struct stat info {};
  // The size is only a hint for the reservation; the loop below reads to the end of the file
  // whatever fstat() said.
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
    content.reserve(static_cast<size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path));
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

Result<void> writeFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  return writeFileAtomic(path, data, mode, hexTemporaryName);
}

Result<void> writeFileAtomic(const fs::path& path, std::string_view data, mode_t mode,
                             TemporaryNamer namer) {
  auto created = createTemporary(path, namer);
  if (!created) return fail(created.error());
  auto [temporary, fd] = *created;
  return replaceWithTemporary(path, temporary, fd, wholeContent(data), mode);
}

Result<void> writeFileAtomicStreamed(const fs::path& path, mode_t mode,
                                     const ContentProducer& produce) {
  auto created = createTemporary(path);
  if (!created) return fail(created.error());
  auto [temporary, fd] = *created;
  return replaceWithTemporary(path, temporary, fd, produce, mode);
}

Result<void> writeFileThroughNew(const fs::path& path, std::string_view data, mode_t mode) {
  const fs::path temporary = path.string() + std::string(kNewSuffix);
  // A leftover would make the exclusive create below fail. unlink() removes a link itself, not
  // what it points to, and ENOENT is the ordinary case.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return fail(systemError("remove", temporary));
  }
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("create", temporary));
  return replaceWithTemporary(path, temporary, fd, wholeContent(data), mode);
}

void removeLeftoverTemporaries(const fs::path& folder, std::string_view prefix) {
  const std::string newName = std::string(prefix) + std::string(kNewSuffix);
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // unlink() leaves a folder of that name alone.
    if (name == newName || isHexTemporaryOf(name, prefix)) ::unlink(it->path().c_str());
  }
}

Result<bool> createFileExclusive(const fs::path& path, std::string_view data, mode_t mode) {
  auto created = createTemporary(path);
  if (!created) return fail(created.error());
  auto [temporary, fd] = *created;
  Result<void> written = writeTemporary(fd, temporary, wholeContent(data), mode);
  // link() refuses an existing name, so of two racing creators exactly one wins.
  int linked = written ? ::link(temporary.c_str(), path.c_str()) : -1;
  // Kept because the unlink() below may change errno.
  int linkError = errno;
  ::unlink(temporary.c_str());
  if (!written) return fail(written.error());
  if (linked != 0) {
    if (linkError == EEXIST) return false;
    return fail(systemError("link", path, linkError));
  }
  // An error here comes after the link, so the file exists already and a repeated call would
  // return false.
  if (auto synced = fsyncDir(folderOf(path)); !synced) return fail(synced.error());
  return true;
}

Result<void> ensureDir(const fs::path& path, mode_t mode) {
  // Collect the missing folders, deepest first, then make them from the top down.
  std::vector<fs::path> missing;
  // For a/b/c with only a present, the list becomes a/b/c, a/b. A relative path ends at the empty
  // parent, an absolute one at the root, which is its own parent.
  for (fs::path current = path; !current.empty(); current = current.parent_path()) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return fail(systemError("mkdir", current, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(systemError("stat", current));
    missing.push_back(current);
    if (current == current.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      // Another process may have made it in the meantime; that is as good.
      struct stat info {};
      // A path with a trailing slash lands here too: a/b/ and a/b are both collected, and the
      // second mkdir() finds the folder made. A folder found this way keeps its mode.
      if (errno == EEXIST && ::stat(it->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
      return fail(systemError("mkdir", *it));
    }
    // mkdir() applies the umask: 0755 under umask 0077 would stay 0700 without this.
    if (::chmod(it->c_str(), mode) != 0) return fail(systemError("chmod", *it));
  }
  return {};
}

Result<void> fsyncDir(const fs::path& dir) {
  sys::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(systemError("open", dir));
  if (::fsync(fd.get()) != 0) return fail(systemError("sync", dir));
  return {};
}

Result<std::string> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", path));
  return readOpen(fd, path);
}

Result<std::optional<std::string>> readFileIfExists(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(systemError("open", path));
  }
  return readOpen(fd, path);
}

Result<std::optional<FileIdentity>> fileIdentity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(systemError("stat", path));
  }
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2,000,000,005.
  return FileIdentity{
      static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
      static_cast<std::int64_t>(info.st_size),
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

}  // namespace scanlume::files
