/*
 * Stamps a text with the clock's local time and appends it through a RotatingLog built for that
 * one call.
 */
#include "cmd/service/service_log.h"

#include <time.h>

#include "internal/files/files.h"
#include "internal/log/rotating_log.h"

namespace scanlume::service {

Result<size_t> ServiceLog::writeLine(std::string_view text) const {
  (void)files::ensureDir(dataFolder_, 0755);
  const time_t seconds = std::chrono::system_clock::to_time_t(clock_->now());
  struct tm local {};
  ::localtime_r(&seconds, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  const std::string line =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}\r\n", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, text);
  return log::RotatingLog(dataFolder_ / kServiceLogName, kCutNotice).write(line);
}

}  // namespace scanlume::service
