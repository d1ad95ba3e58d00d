#pragma once

// The core's log: every line goes to standard error and, on its own, to manager-core.log
// (kept within 5 MiB plus one older generation). The core runs hidden, so the file is what an
// administrator reads; a line must reach it even when standard error is gone.

#include <filesystem>
#include <string_view>

#include "internal/log/log.h"
#include "internal/log/rotating_log.h"

namespace scanlume::managercore {

inline constexpr std::string_view kLogCutNotice =
    "...[обрезано Manager Core: слишком большой блок]...";

// manager-core.log in the data folder when it can be opened there for appending; otherwise in
// "Scanlume Manager" in the user's configuration folder (the temporary folder when there is
// none), which is made and used without a second probe.
std::filesystem::path chooseLogFile(const std::filesystem::path& dataDir);

// Sends the process's log lines to standard error and the file while it lives.
class CoreLog {
 public:
  explicit CoreLog(std::filesystem::path file);

  log::RotatingLog& file() { return file_; }

 private:
  log::RotatingLog file_;
  log::ScopedSink sink_;
};

}  // namespace scanlume::managercore
