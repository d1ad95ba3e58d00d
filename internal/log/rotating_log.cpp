#include "internal/log/rotating_log.h"

namespace scanlume::log {

RotatingLog::RotatingLog(std::filesystem::path path, std::string_view cutNotice)
    : path_(std::move(path)), marker_("\n" + std::string(cutNotice) + "\n") {}
Result<size_t> RotatingLog::write(std::string_view) {
  return fail("not implemented");
}
void RotatingLog::rotate(size_t) {}

}  // namespace scanlume::log
