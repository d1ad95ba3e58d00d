/*
 * Draws a random token and replaces the token file with it, going through a temporary file named
 * after the local time.
 */
#include "cmd/manager-core/front/session_token.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "internal/crypto/crypto.h"
#include "internal/files/files.h"

namespace scanlume::managercore {

namespace {

// "<name>.tmp-hhmmss.nnnnnnnnn" in local time.
std::string temporaryName(std::string_view targetName, std::uint64_t) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // The part of the time below one second: 5.000000042 s after the epoch gives 42, printed as
  // 000000042.
  const auto nanos = duration_cast<nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return fmt::format("{}.tmp-{:02}{:02}{:02}.{:09}", targetName, local.tm_hour, local.tm_min,
                     local.tm_sec, nanos);
}

}  // namespace

std::filesystem::path sessionTokenPath(const std::filesystem::path& dataDir) {
  return dataDir / "manager-core-session.token";
}

std::string newSessionToken() {
  // Each byte becomes two hex digits, so 32 bytes give the 64 characters runManagerCore insists
  // on.
  return crypto::hexEncode(crypto::randomBytes(32));
}

Result<void> writeSessionToken(const std::filesystem::path& dataDir, std::string_view token) {
  const auto path = sessionTokenPath(dataDir);
  // The folder must exist before the file can be written; a failure here ends the call with that
  // error.
  if (auto made = files::ensureDir(path.parent_path(), 0700); !made) return made;
  return files::writeFileAtomic(path, std::string(token) + "\n", 0600, temporaryName);
}

}  // namespace scanlume::managercore
