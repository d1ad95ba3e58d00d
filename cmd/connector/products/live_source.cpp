/*
 * Chooses the source by connection mode and, in web-service mode, weighs the synced catalog
 * against a direct call. lookupProduct keeps what the catalog offered while it asks the service,
 * then settles for the best answer: a direct hit, the fallback, the missing-price error, and last
 * a miss or the service's own failure.
 */
#include "cmd/connector/products/live_source.h"

#include "cmd/connector/products/http_source.h"
#include "cmd/connector/products/pg_source.h"
#include "internal/log/log.h"
#include "internal/runtimecfg/source_mode.h"

namespace scanlume::products {

inline constexpr std::string_view kPriceNotSet = "Цена не установлена";

bool syncedHitIsFinal(const catalogdb::LookupResult& hit, bool wantSecond) {
  return hit.Found && hit.PriceFound && (!wantSecond || hit.SecondPriceFound);
}

Found lookupProduct(catalogsync::Worker* syncWorker, std::string_view barcode,
                    const runtimecfg::RuntimeConfig& config) {
  bool ready = false;
  bool foundWithoutPrice = false;
  std::optional<Product> fallback;
  if (syncWorker != nullptr) {
    // Does not gate the lookup below; it only decides how a direct call without a product is
    // reported at the end.
    ready = syncWorker->Ready();
    auto hit = syncWorker->Lookup(barcode);
    if (!hit) {
      log::line("http_catalog lookup barcode={} error={}", log::q(barcode),
                log::q(hit.error().message));
    } else if (hit->Found && hit->PriceFound) {
      const bool wantSecond = runtimecfg::ShowSecondPrice(config);
      Product product = catalogProduct(*hit, wantSecond);
      if (syncedHitIsFinal(*hit, wantSecond)) return product;
      log::line("http_catalog barcode={} second_price_missing; trying direct 1C lookup",
                log::q(barcode));
      fallback = std::move(product);
    } else if (hit->Found) {
      foundWithoutPrice = true;
    }
  }

  Found direct = lookupProductHTTP(barcode, config);
  if (direct && *direct) return direct;
  // At most one of `fallback` and `foundWithoutPrice` is set. Both come before the check of
  // `ready`, so a failing service does not hide what the catalog knew.
  if (fallback) return fallback;
  if (foundWithoutPrice) return fail(std::string(kPriceNotSet));
  // If the service fails with HTTP 500, a caller sees that error while the catalog is not ready,
  // and a plain miss once it is.
  if (!ready) return direct;
  return std::optional<Product>();
}

Found lookupLive(catalogsync::Worker* syncWorker, std::string_view barcode,
                 const runtimecfg::RuntimeConfig& config) {
  if (runtimecfg::IsHTTPMode(runtimecfg::SourceConnectionMode(config))) {
    return lookupProduct(syncWorker, barcode, config);
  }
  return lookupProductPG(barcode, config);
}

}  // namespace scanlume::products
