/*
 * Answers the request for the store's price types from one of two places, chosen by the configured
 * connection mode: the 1C HTTP service, or the local DataHub catalog. The catalog path also
 * reconciles the two places that remember the chosen types: slots in the catalog fill gaps in the
 * configuration, and a configured choice is written to slots that were never initialised. Both
 * paths build the same reply shape, so the caller need not know which one ran. Saving the slots is
 * also offered outside this path, and its failures are only logged.
 */
#include <chrono>

#include "cmd/manager-core/shared/replies.h"
#include "cmd/manager-core/source/source_routes.h"
#include "internal/api2/source_client.h"
#include "internal/api2/source_url.h"
#include "internal/catalogdb/catalog_store.h"
#include "internal/clock/deadline.h"
#include "internal/log/log.h"
#include "internal/managerstore/managerstore.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

using namespace std::chrono_literals;
using runtimecfg::RuntimeConfig;

// One budget for reading the slots, possibly writing them, and reading the list, not 10 seconds
// for each step.
constexpr auto kCatalogReadLimit = 10s;

// The chosen ids and names are read from the configuration as passed, so fromDataHub calls this
// after filling it from the slots, and the reply shows the result.
json::Value priceTypesReply(std::string source, const std::vector<api2::PriceType>& items,
                            const RuntimeConfig& config, bool showSecondPrice) {
  return mapObject({{"ok", true},
                    {"source", std::move(source)},
                    {"items", json::encode(items)},
                    {"price_type_1_id", config.price_type_1_id},
                    {"price_type_1_name", config.price_type_1_name},
                    {"price_type_2_id", config.price_type_2_id},
                    {"price_type_2_name", config.price_type_2_name},
                    {"show_second_price", showSecondPrice}});
}

// An address that cannot be normalised is a configuration problem and gives 400, before any call
// is made; a failed call to 1C gives 503. This path changes neither the configuration nor the
// catalog.
void fromOneC(const SourceContext& context, const RuntimeConfig& config,
              httpserver::ResponseWriter& w) {
  auto base = api2::NormalizeSourceURL(config.ws_base_url, config.ws_endpoint_template);
  if (!base) return writeError(w, 400, base.error().message);
  // The deadline is counted on the context's clock, 15 seconds from here, and that same clock goes
  // with it so that both are measured alike.
  const api2::CallContext call{
      .stop = {}, .deadline = context.clock->steadyNow() + 15s, .clock = context.clock};
  const auto client = api2::NewHTTPSourceClient(*base, config.ws_username, config.ws_password, 12s);
  auto types = client.PriceTypes(call);
  if (!types) {
    return writeError(w, 503, "не удалось получить типы цен из 1С: " + types.error().message);
  }
  writeJSON(
      w, 200,
      priceTypesReply(types->source, types->items, config, runtimecfg::ShowSecondPrice(config)));
}

// A price type taken from the slots while the configuration names none.
bool takeSlot(std::string& id, std::string& name, const std::string& slotID,
              const std::string& slotName) {
  // Blank text counts as empty on both sides. With an id of " " and a slot of "promo" the slot is
  // taken; with an id of "retail" nothing changes. Id and name are replaced together, so a name
  // cannot end up beside another type's id.
  if (!text::trim(id).empty() || text::trim(slotID).empty()) return false;
  id = slotID;
  name = slotName;
  return true;
}

// The DataHub catalog as the connector, its owner, left it: opened without settling which file
// is live, and never created.
Result<std::unique_ptr<catalogdb::CatalogStore>> openHubCatalog(const SourceContext& context,
                                                                catalogdb::OpenerRole role) {
  return catalogdb::OpenCatalog(managerstore::CatalogDBPath(context.dataDir.string()),
                                {.clock = context.clock, .role = role, .sharedMap = false});
}

// The configuration is the caller's loaded copy and is changed in place. A catalog that cannot be
// opened gives 503 before the configuration is touched, so neither side is altered from a catalog
// that could not be read.
void fromDataHub(const SourceContext& context, RuntimeConfig& config,
                 httpserver::ResponseWriter& w) {
  auto catalog = openHubCatalog(context, catalogdb::OpenerRole::reader);
  if (!catalog) {
    return writeError(w, 503, "локальный Data Hub недоступен: " + catalog.error().message);
  }
  // All of the catalog work shares one limit: another process may hold the catalog's write lock.
  const clock::Deadline deadline(*context.clock, kCatalogReadLimit);
  const catalogdb::PriceSlots slots = (*catalog)->PriceTypeSlots(deadline);
  if (slots.initialised) {
    // Kept from before the slots are applied, because save takes both the configuration as loaded
    // and the changed one.
    const RuntimeConfig loaded = config;
    // Each slot is tried on its own. The second uses |= and not a short-circuiting ||, which would
    // skip it once the first was taken. For example, a configured first type stays while an empty
    // second one is filled from its slot.
    bool taken = takeSlot(config.price_type_1_id, config.price_type_1_name, slots.price_type_1_id,
                          slots.price_type_1_name);
    taken |= takeSlot(config.price_type_2_id, config.price_type_2_name, slots.price_type_2_id,
                      slots.price_type_2_name);
    // The list is worth showing even when the choice cannot be kept.
    if (taken) (void)context.config->save(loaded, config);
  } else if (!text::trim(config.price_type_1_id).empty() ||
             !text::trim(config.price_type_2_id).empty()) {
    // Reached only when the slots were never initialised and at least one type is configured, so
    // an empty choice does not initialise them. The write goes through a separate writer opening,
    // since this catalog was opened as a reader, and it uses up part of the same deadline.
    savePriceSlots(context, config, deadline);
  }
  auto types = (*catalog)->PriceTypes(deadline);
  if (!types) {
    return writeError(w, 503,
                      "не удалось прочитать виды цен из Local Data Hub: " + types.error().message);
  }
  // The second price is always reported as shown for this source, whereas the 1C path asks the
  // configuration.
  writeJSON(w, 200, priceTypesReply("local_data_hub", *types, config, true));
}

}  // namespace

// Opens the catalog itself, so callers need no open store, only a deadline. Nothing is returned: a
// failure leaves a log line and the caller goes on, as fromDataHub does with its list.
void savePriceSlots(const SourceContext& context, const RuntimeConfig& config,
                    const clock::Deadline& deadline) {
  auto catalog = openHubCatalog(context, catalogdb::OpenerRole::writer);
  // A failed open is turned into the same result type as a failed save, so the single check below
  // logs either one.
  Result<void> saved = catalog ? (*catalog)->SavePriceTypeSlots(deadline, priceSlotsOf(config))
                               : fail(catalog.error());
  if (!saved) log::line("manager_core price_slots save_error={}", log::q(saved.error().message));
}

// Copies the ids and names as they stand, blanks included. The initialised flag is left at its
// default here; it matters when slots are read back, where it tells an empty choice from slots
// never written.
catalogdb::PriceSlots priceSlotsOf(const RuntimeConfig& config) {
  return {.price_type_1_id = config.price_type_1_id,
          .price_type_1_name = config.price_type_1_name,
          .price_type_2_id = config.price_type_2_id,
          .price_type_2_name = config.price_type_2_name};
}

// The configuration is loaded anew for each request, so a changed mode takes effect on the next
// one. Methods other than GET are turned away first, which matters because the catalog path may
// write to the configuration and the slots.
void handlePriceTypes(const SourceContext& context, httpserver::Request& request,
                      httpserver::ResponseWriter& w) {
  if (request.method != "GET") return methodNotAllowed(w);
  auto config = context.config->load();
  if (!config) return writeError(w, 500, config.error().message);
  if (runtimecfg::IsHTTPMode(runtimecfg::SourceConnectionMode(*config))) {
    return fromOneC(context, *config, w);
  }
  fromDataHub(context, *config, w);
}

}  // namespace scanlume::managercore
