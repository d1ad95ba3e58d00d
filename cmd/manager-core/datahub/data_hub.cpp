/*
 * Owns the opening and closing of the shared store handle and holds the helpers the route groups
 * build on: the name checks, the mapping from runtime configuration to a legacy source, the status
 * record and the gateway addresses. Opening finishes all its work on a private handle and then
 * publishes a raw pointer, which readers on other threads load without a lock. Closing runs the
 * other way round, withdrawing the pointer before the store goes.
 */
#include "cmd/manager-core/datahub/data_hub.h"

#include <algorithm>

#include "cmd/manager-core/shared/replies.h"
#include "internal/platform/network.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/settings/listeners.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

constexpr std::size_t kMaxSourceNameBytes = 64;

json::Value unavailable(std::string error) {
  return mapObject({{"available", false}, {"error", std::move(error)}});
}

}  // namespace

Result<void> DataHub::open(const std::filesystem::path& dataDir, clock::Clock& clock,
                           const ConfigAccess& config) {
  auto hub = managerstore::OpenManagerStore(dataDir.string(), clock);
  if (!hub) return std::unexpected(hub.error());
  // A configuration that cannot be loaded does not fail the opening: the store is still published,
  // only without a legacy source recorded by this call.
  if (auto loaded = config.load()) {
    // A source already recorded, or disconnected by the administrator, stays as it is.
    (void)(*hub)->EnsureLegacySource(legacyProvider(*loaded), legacyAdapter(*loaded),
                                     runtimecfg::SourceConfiguration(*loaded));
  }
  store_ = std::move(*hub);
  // Published last: the release pairs with the acquire in store(), so a thread that sees the
  // pointer also sees the finished store.
  open_.store(store_.get(), std::memory_order_release);
  return {};
}

void DataHub::close() {
  // This stops new lookups only. A pointer handed out earlier would dangle after the reset, so its
  // users must have ended first.
  open_.store(nullptr, std::memory_order_release);
  if (store_) {
    (void)store_->Close();
    store_.reset();
  }
}

managerstore::ManagerStore* openDataHubOr503(const DataHub& dataHub,
                                             httpserver::ResponseWriter& w) {
  managerstore::ManagerStore* hub = dataHub.store();
  if (hub == nullptr) writeError(w, 503, "data_hub_unavailable");
  return hub;
}

bool validSourceName(std::string_view name) {
  name = text::trim(name);
  // The limit counts UTF-8 bytes, not characters: 32 Cyrillic letters fill it.
  if (name.empty() || name.size() > kMaxSourceNameBytes) return false;
  for (bool first = true; !name.empty(); first = false) {
    const auto [rune, size] = text::decodeRune(name);
    name.remove_prefix(size);
    if (text::isLetter(rune) || text::isNumber(rune)) continue;
    // "1c 8.3" passes, while "-shop" fails on its first rune and "a/b" on the slash.
    if (first || (rune != '.' && rune != '_' && rune != ' ' && rune != '-')) return false;
  }
  return true;
}

bool validAdapter(std::string_view adapter) {
  // Every stored adapter name is also an accepted name of its own, and an unknown name comes
  // back from the normalisation as it went in.
  static constexpr std::string_view kStored[] = {"legacy_pg", "legacy_http", "native_api",
                                                 "local_catalog", "store_gateway"};
  return std::ranges::find(kStored, managerstore::NormalizeAdapter(adapter)) != std::end(kStored);
}

std::string legacyProvider(const runtimecfg::RuntimeConfig& config) {
  const std::string configuration =
      text::toLower(text::trim(runtimecfg::SourceConfiguration(config)));
  // The configuration is trimmed and lowercased first, so " SHTRIHM52 " gives "shtrihm"; a name
  // not listed here falls through to "onec".
  if (configuration.empty() || configuration == "custom") return "custom";
  if (configuration == "shtrihm52") return "shtrihm";
  return "onec";
}

std::string legacyAdapter(const runtimecfg::RuntimeConfig& config) {
  const std::string mode = runtimecfg::SourceConnectionMode(config);
  if (runtimecfg::IsHTTPMode(mode)) return "legacy_http";
  if (!text::trim(mode).empty()) return "legacy_pg";
  return "";
}

json::Value dataHubStatus(const DataHub& dataHub) {
  managerstore::ManagerStore* hub = dataHub.store();
  if (hub == nullptr) return unavailable("data_hub_unavailable");
  auto status = hub->Status();
  if (!status) return unavailable(status.error().message);
  return json::encode(*status);
}

std::vector<std::string> connectorURLs() {
  const std::string port = settings::portOf(settings::kConnectorListen.value());
  std::vector<std::string> urls{"http://127.0.0.1:" + port};
  for (const std::string& address : platform::interfaceIPv4Addresses()) {
    urls.push_back("http://" + address + ":" + port);
  }
  return urls;
}

}  // namespace scanlume::managercore
