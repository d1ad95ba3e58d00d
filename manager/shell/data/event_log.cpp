/*
 * Turns each message into one stamped line and hands it whole to the rotating log, which does the
 * cutting and the appending. Reading the tail goes past that object, straight to the file through
 * a descriptor of its own. Neither direction reports a failure to the caller.
 */
#include "manager/shell/data/event_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "internal/files/files.h"
#include "internal/sys/fd.h"

namespace scanlume::manager {

namespace {

constexpr std::string_view kCutNotice = "...[обрезано Manager: слишком большой блок]...";

// "2006-01-02 15:04:05", local time.
std::string localStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

EventLog::EventLog(DataFolder folder)
    : folder_(std::move(folder)),
      file_(folder_.eventLog(), kCutNotice,
            {.maxBlock = kMaxMessage, .keptEdge = kKeptEdge, .maxFile = kMaxFile}) {}

void EventLog::write(std::string_view message) {
  // A folder that cannot be made fails the append below, which drops the entry.
  (void)files::ensureDir(folder_.root, 0755);
  // Only the message is cut, so the stamp, the space and CR LF come on top of kMaxMessage.
  std::string entry = localStamp();
  entry.push_back(' ');
  entry.append(file_.cut(message));
  entry.append("\r\n");
  (void)file_.appendWhole(entry);
}

std::string EventLog::tail(std::size_t n) const {
  const sys::Fd fd(::open(path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string out;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    // With 100 bytes and n = 10 the read starts at 90; the comparison keeps the unsigned
    // subtraction from wrapping when n is larger.
    const std::size_t start = size > n ? size - n : 0;
    out.resize(size - start);
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t read =
          ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(start + got));
      if (read <= 0) break;
      got += static_cast<std::size_t>(read);
    }
    // Drops the bytes that were never filled when the reading ended early.
    out.resize(got);
  }
  return out;
}

}  // namespace scanlume::manager
