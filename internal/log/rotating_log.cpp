#include "internal/log/rotating_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/errors/system_error.h"
#include "internal/sync/mutex.h"

namespace scanlume::log {

namespace {

// Size of the file, or -1 when it cannot be examined.
off_t sizeOf(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

}  // namespace

RotatingLog::RotatingLog(std::filesystem::path path, std::string_view cutNotice)
    : RotatingLog(std::move(path), cutNotice, Limits{}) {}

RotatingLog::RotatingLog(std::filesystem::path path, std::string_view cutNotice, Limits limits)
    : path_(std::move(path)), marker_("\n" + std::string(cutNotice) + "\n"), limits_(limits) {}

std::string RotatingLog::cut(std::string_view block) const {
  if (block.size() <= limits_.maxBlock) return std::string(block);
  std::string kept;
  kept.reserve(2 * limits_.keptEdge + marker_.size());
  kept.append(block.substr(0, limits_.keptEdge));
  kept.append(marker_);
  kept.append(block.substr(block.size() - limits_.keptEdge));
  return kept;
}

Result<size_t> RotatingLog::write(std::string_view block) {
  if (block.size() <= limits_.maxBlock) return appendWhole(block);
  if (auto written = appendWhole(cut(block)); !written) return written;
  return block.size();
}

Result<size_t> RotatingLog::appendWhole(std::string_view block) {
  sync::Lock lock(mu_);
  std::string_view out = block;
  rotate(out.size());

  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(systemError("open", path_));
  while (!out.empty()) {
    ssize_t written = ::write(fd, out.data(), out.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      Error error = systemError("write", path_);
      ::close(fd);
      return fail(error);
    }
    out.remove_prefix(static_cast<size_t>(written));
  }
  if (::close(fd) != 0) return fail(systemError("close", path_));
  return block.size();
}

void RotatingLog::rotate(size_t incoming) {
  std::filesystem::path older = path_;
  older += ".1";
  const auto maxFile = static_cast<off_t>(limits_.maxFile);
  if (sizeOf(older) > maxFile) ::unlink(older.c_str());
  off_t size = sizeOf(path_);
  if (size <= 0 || size + static_cast<off_t>(incoming) <= maxFile) return;
  ::unlink(older.c_str());
  // Another process may hold the file open in a way that blocks the move; starting the file
  // afresh still keeps it within its cap.
  if (::rename(path_.c_str(), older.c_str()) != 0 && ::truncate(path_.c_str(), 0) != 0) {
    // Nothing more to try; the append goes ahead and reports its own failure if any.
  }
}

}  // namespace scanlume::log
