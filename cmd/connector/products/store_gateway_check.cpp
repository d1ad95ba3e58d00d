#include "cmd/connector/products/store_gateway_check.h"

#include <string>

#include "internal/text/text.h"

namespace scanlume::products {
namespace {

bool namesStoreGateway(const Result<managerstore::SourceProfile>& profile) {
  if (!profile) return false;
  const std::string status = text::toLower(text::trim(profile->status));
  return text::toLower(text::trim(profile->adapter)) == "store_gateway" &&
         !text::trim(profile->provider).empty() && !status.empty() && status != "legacy" &&
         status != "disconnected";
}

std::string logPath(const managerstore::ManagerStore* store) {
  return store == nullptr ? std::string() : store->managerPath() + "-wal";
}

}  // namespace

StoreGatewayCheck::StoreGatewayCheck(managerstore::ManagerStore* store, files::Watcher* changes)
    : store_(store), log_(logPath(store), changes) {}

std::optional<bool> StoreGatewayCheck::known(std::optional<std::uint64_t> generation) const {
  if (!generation) return std::nullopt;
  const std::uint64_t kept = known_.load(std::memory_order_acquire);
  if (kept / 2 != *generation + 1) return std::nullopt;
  return kept % 2 != 0;
}

void StoreGatewayCheck::keep(std::optional<std::uint64_t> generation, bool active) {
  if (generation) known_.store((*generation + 1) * 2 + (active ? 1 : 0), std::memory_order_release);
}

bool StoreGatewayCheck::active(files::Since since) {
  if (store_ == nullptr) return false;
  // Taken before the read: a commit after it moves the watch, and the answer is not reused.
  const auto generation = log_.generation(since);
  if (auto answer = known(generation)) return *answer;
  auto profile = store_->SourceProfile();
  const bool answer = namesStoreGateway(profile);
  // A failed read is not kept: the next lookup reads again.
  if (profile) keep(generation, answer);
  return answer;
}

std::optional<bool> StoreGatewayCheck::activeIfFree(files::Since since) {
  if (store_ == nullptr) return false;
  const auto generation = log_.generation(since);
  if (auto answer = known(generation)) return answer;
  auto profile = store_->SourceProfileIfFree();
  if (!profile) return std::nullopt;
  const bool answer = namesStoreGateway(*profile);
  if (*profile) keep(generation, answer);
  return answer;
}

}  // namespace scanlume::products
