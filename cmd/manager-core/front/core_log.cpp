/*
 * Chooses a log file that can be written and sends each log line to standard error and to that
 * file. The data folder is tried first, then the user's configuration folder, or the temporary
 * folder when there is none.
 */
#include "cmd/manager-core/front/core_log.h"

#include <fcntl.h>

#include "internal/files/files.h"
#include "internal/platform/known_folders.h"
#include "internal/sys/fd.h"

namespace scanlume::managercore {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogName = "manager-core.log";

// Tests by really opening the file, which creates it when missing and leaves existing lines
// untouched.
bool canAppend(const fs::path& file) {
  return sys::Fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)).valid();
}

}  // namespace

fs::path chooseLogFile(const fs::path& dataDir) {
  const fs::path inData = dataDir / kLogName;
  if (canAppend(inData)) return inData;
  std::error_code error;
  const auto config = platform::userConfigFolder();
  const fs::path base = config ? fs::path(*config) : fs::temp_directory_path(error);
  const fs::path folder = base / "Scanlume Manager";
  (void)files::ensureDir(folder, 0755);
  return folder / kLogName;
}

CoreLog::CoreLog(fs::path file)
    : file_(std::move(file), kLogCutNotice), sink_([this](std::string_view line) {
        log::writeStderr(line);
        // A failure to write the file has nowhere to be reported but the line already sent.
        (void)file_.write(line);
      }) {}

}  // namespace scanlume::managercore
