/*
 * Keeps a debt as a marker file, with two flags in memory for the times the disk refuses to write
 * or remove it. Recording bumps a counter and writes the marker; paying removes it only if the
 * counter still has the value the caller read before taking the job's content. One mutex is held
 * across the file work too, so that flags, counter and marker change together.
 */
#include "cmd/connector/storegateway/owed_full_upload.h"

#include <system_error>

#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/log/log.h"

namespace scanlume::storegateway {

OwedFullUpload::OwedFullUpload(const std::filesystem::path& hubDir)
    : path_(hubDir / "server-catalog-full-owed") {}

bool OwedFullUpload::owed() const {
  sync::Lock lock(mu_);
  if (owedHere_) return true;
  if (markerStays_) return false;
  // Anything at the path, a link that leads nowhere included, and a path that cannot be looked
  // at: one full too many costs less than a catalog the service never gets.
  std::error_code error;
  return std::filesystem::symlink_status(path_, error).type() !=
         std::filesystem::file_type::not_found;
}

bool OwedFullUpload::onDisk() const {
  sync::Lock lock(mu_);
  std::error_code error;
  return !owedHere_ && !markerStays_ && std::filesystem::is_regular_file(path_, error);
}

Result<void> OwedFullUpload::record() {
  sync::Lock lock(mu_);
  // Counted even if the write below fails, so that a job which took its content earlier cannot pay
  // this debt.
  ++records_;
  markerStays_ = false;
  auto made = files::ensureDir(path_.parent_path(), 0700);
  if (made) made = clearWay();
  if (made) made = files::writeFileAtomic(path_, "full\n", 0600);
  owedHere_ = !made;
  if (!made) return fail(made.error().wrap("owed full upload"));
  return {};
}

std::uint64_t OwedFullUpload::recordsSoFar() const {
  sync::Lock lock(mu_);
  return records_;
}

void OwedFullUpload::paidBy(std::uint64_t seen) {
  sync::Lock lock(mu_);
  // If the job read 3 and a record has since made it 4, the debt stands.
  if (seen != records_) return;
  owedHere_ = false;
  auto cleared = clearWay();
  std::error_code error;
  // Removing a file that is not there is no error, so paying without a marker succeeds.
  if (cleared) std::filesystem::remove(path_, error);
  if (!cleared || error) {
    markerStays_ = true;
    if (error) {
      log::event("server_catalog",
                 {{"owed_full_marker", path_.string()}, {"remove_error", error.message()}});
    }
    return;
  }
  (void)files::fsyncDir(path_.parent_path());
}

Result<void> OwedFullUpload::clearWay() {
  std::error_code error;
  // The status is of the entry itself, so a link to a folder is not set aside.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path_, error))) return {};
  const std::filesystem::path aside = path_.string() + ".bad-" + crypto::newToken();
  std::filesystem::rename(path_, aside, error);
  if (error) {
    log::event("server_catalog",
               {{"owed_full_marker", path_.string()}, {"folder_in_the_way", error.message()}});
    return fail("owed full marker " + path_.string() + " is a folder: " + error.message());
  }
  (void)files::fsyncDir(path_.parent_path());
  log::event("server_catalog",
             {{"owed_full_marker", path_.string()}, {"set_aside", aside.string()}});
  return {};
}

}  // namespace scanlume::storegateway
