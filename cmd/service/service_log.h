#pragma once

// The supervisor's own log, connector-service.log in the data folder: one line per call, the
// computer's local date and time, a blank, the text, CR LF. Nothing reports a failed line: the
// supervisor runs without anyone to tell.

#include <fmt/format.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"

namespace scanlume::service {

inline constexpr std::string_view kServiceLogName = "connector-service.log";
// Put between the kept edges of an output block too long for the log.
inline constexpr std::string_view kCutNotice =
    "...[обрезано службой: слишком большой блок вывода]...";

class ServiceLog {
 public:
  ServiceLog(std::filesystem::path dataFolder, const clock::Clock& clock)
      : dataFolder_(std::move(dataFolder)), clock_(&clock) {}

  const std::filesystem::path& dataFolder() const { return dataFolder_; }

  // Makes the data folder when missing and appends one line.
  Result<size_t> writeLine(std::string_view text) const;

 private:
  std::filesystem::path dataFolder_;
  const clock::Clock* clock_;
};

template <class... Args>
Result<size_t> serviceLogf(const ServiceLog& log, fmt::format_string<Args...> format,
                           Args&&... args) {
  return log.writeLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace scanlume::service
