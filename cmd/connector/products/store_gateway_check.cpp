/*
 * Both lookups follow the same order: get the open DataHub, take the generation of its log, try
 * the kept answer, and only then read the profile and keep the result. The answer and its
 * generation share one atomic word, so no reader can see one without the other. No lock is held
 * here during the read, so several threads may read the profile at once, each storing its answer
 * under its own generation.
 */
#include "cmd/connector/products/store_gateway_check.h"

#include <string>

#include "internal/text/text.h"

namespace scanlume::products {
namespace {

// Case and surrounding white space do not matter. An empty provider or status is enough for a no.
bool namesStoreGateway(const Result<managerstore::SourceProfile>& profile) {
  if (!profile) return false;
  const std::string status = text::toLower(text::trim(profile->status));
  return text::toLower(text::trim(profile->adapter)) == "store_gateway" &&
         !text::trim(profile->provider).empty() && !status.empty() && status != "legacy" &&
         status != "disconnected";
}

}  // namespace

StoreGatewayCheck::StoreGatewayCheck(HubStore store, files::Watcher* changes)
    : store_(std::move(store)), changes_(changes) {}

managerstore::ManagerStore* StoreGatewayCheck::store() const {
  return store_ ? store_() : nullptr;
}

files::FileWatch& StoreGatewayCheck::log(const managerstore::ManagerStore& store) {
  // Concurrent first lookups make a single watch; its path comes from the store passed then.
  std::call_once(logMade_, [&] {
    log_ = std::make_unique<files::FileWatch>(store.managerPath() + "-wal", changes_);
  });
  return *log_;
}

std::optional<bool> StoreGatewayCheck::known(std::optional<std::uint64_t> generation) const {
  if (!generation) return std::nullopt;
  const std::uint64_t kept = known_.load(std::memory_order_acquire);
  // With generation 4 and a yes the word is (4 + 1) * 2 + 1 = 11: 11 / 2 gives 5, which matches 4
  // + 1, and the odd remainder is the yes. The added 1 keeps generation 0 apart from the initial
  // 0.
  if (kept / 2 != *generation + 1) return std::nullopt;
  return kept % 2 != 0;
}

void StoreGatewayCheck::keep(std::optional<std::uint64_t> generation, bool active) {
  if (generation) known_.store((*generation + 1) * 2 + (active ? 1 : 0), std::memory_order_release);
}

bool StoreGatewayCheck::active(files::Since since) {
  managerstore::ManagerStore* hub = store();
  if (hub == nullptr) return false;
  // Taken before the read: a commit after it moves the watch, and the answer is not reused.
  const auto generation = log(*hub).generation(since);
  if (auto answer = known(generation)) return *answer;
  auto profile = hub->SourceProfile();
  const bool answer = namesStoreGateway(profile);
  // A failed read is not kept: the next lookup reads again.
  if (profile) keep(generation, answer);
  return answer;
}

std::optional<bool> StoreGatewayCheck::activeIfFree(files::Since since) {
  managerstore::ManagerStore* hub = store();
  if (hub == nullptr) return false;
  const auto generation = log(*hub).generation(since);
  if (auto answer = known(generation)) return answer;
  auto profile = hub->SourceProfileIfFree();
  // The outer optional is empty when the DataHub is busy. A read that ran but failed is present,
  // counts as no and is not kept.
  if (!profile) return std::nullopt;
  const bool answer = namesStoreGateway(*profile);
  if (*profile) keep(generation, answer);
  return answer;
}

}  // namespace scanlume::products
