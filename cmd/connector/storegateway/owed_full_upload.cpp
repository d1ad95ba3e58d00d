#include "cmd/connector/storegateway/owed_full_upload.h"

#include <system_error>

#include "internal/files/files.h"

namespace scanlume::storegateway {

OwedFullUpload::OwedFullUpload(const std::filesystem::path& hubDir)
    : path_(hubDir / "server-catalog-full-owed") {}

bool OwedFullUpload::owed() const {
  {
    sync::Lock lock(mu_);
    if (owedHere_) return true;
  }
  std::error_code error;
  return std::filesystem::exists(path_, error);
}

void OwedFullUpload::record() {
  sync::Lock lock(mu_);
  ++records_;
  auto made = files::ensureDir(path_.parent_path(), 0700);
  if (made) made = files::writeFileAtomic(path_, "full\n", 0600);
  owedHere_ = !made;
}

std::uint64_t OwedFullUpload::recordsSoFar() const {
  sync::Lock lock(mu_);
  return records_;
}

void OwedFullUpload::paidBy(std::uint64_t seen) {
  sync::Lock lock(mu_);
  if (seen != records_) return;
  owedHere_ = false;
  std::error_code error;
  if (std::filesystem::remove(path_, error)) (void)files::fsyncDir(path_.parent_path());
}

}  // namespace scanlume::storegateway
