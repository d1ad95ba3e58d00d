// The CC600 price lookup: the DataHub catalog first, then the live source, unless the store
// gateway is the active source, in which case the DataHub's answer is final. A price found in
// either catalog is answered on the I/O thread that read the request.

#include "cmd/connector/products/live_source.h"
#include "cmd/connector/products/service.h"
#include "cmd/connector/terminals/registry.h"
#include "internal/httpserver/replies.h"
#include "internal/log/log.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"

namespace scanlume::products {
namespace {

// The reply is a map: its keys go out sorted.
void writeReply(httpserver::ResponseWriter& w, int status, json::Object reply) {
  httpserver::writeSortedJSON(w, status, json::Value(std::move(reply)));
}

// A product of the live source; the catalog's are written by appendCatalogReply.
void writeLiveProduct(httpserver::ResponseWriter& w, const std::string& barcode, Product product) {
  json::Object reply = std::move(product.fields);
  reply.set("ok", true);
  reply.set("barcode", barcode);
  writeReply(w, 200, std::move(reply));
}

void writeUnavailable(httpserver::ResponseWriter& w, const std::string& barcode,
                      std::string_view detail) {
  writeReply(w, 503, json::Object{{"ok", false}, {"detail", detail}, {"barcode", barcode}});
}

// The PostgreSQL query counts only once one is written: a store that left it empty serves its
// prices from the DataHub alone.
bool liveSourceSetUp(const runtimecfg::RuntimeConfig& config) {
  return runtimecfg::IsHTTPMode(runtimecfg::SourceConnectionMode(config)) ||
         !text::trim(config.pg_product_sql).empty();
}

void writeNotFound(httpserver::ResponseWriter& w, const std::string& barcode, bool fromHub) {
  json::Object reply{{"ok", false}, {"error", "not_found"}, {"barcode", barcode}};
  if (fromHub) reply.set("source", kHubSource);
  writeReply(w, 200, std::move(reply));
}

}  // namespace

std::string ProductService::hubOnlySourceDown(const runtimecfg::RuntimeConfig& config) const {
  if (!context_.hubUnavailable || liveSourceSetUp(config)) return "";
  return context_.hubUnavailable();
}

bool ProductService::hubAnswerIsFinal(const runtimecfg::RuntimeConfig& config,
                                      files::Since since) const {
  return storeGatewayActive(since) || !hubOnlySourceDown(config).empty();
}

void ProductService::product(httpserver::Request& request, httpserver::ResponseWriter& w) const {
  // Every file read below holds the changes made before this instant.
  const files::Since since = files::now();
  // Before anything else: a caller without a token learns nothing, not even about its barcode.
  if (auto device = terminals::authenticateDevice(*context_.devices, request, since); !device) {
    terminals::writeAuthFailure(w, device.error());
    return;
  }
  std::string_view rest = request.path;
  if (rest.starts_with(kProductPrefix)) rest.remove_prefix(kProductPrefix.size());
  const std::string barcode(text::trim(rest));
  if (barcode.empty()) {
    httpserver::writeJSON(w, 400, json::Value::object({{"detail", "bad_barcode"}}));
    return;
  }
  auto config = loadConfig(since);
  if (!config) {
    httpserver::writeJSON(w, 500, json::Value::object({{"detail", config.error().message}}));
    return;
  }

  const bool onIoThread = request.onIoThread();
  catalogdb::CatalogStore* hubCatalog = context_.hubCatalog ? context_.hubCatalog() : nullptr;
  if (hubCatalog != nullptr) {
    // A catalog that is still opening is waited for on a worker, not where requests are read.
    auto hit = hubCatalog->Lookup(
        barcode, onIoThread ? catalogdb::WhileOpening::fail : catalogdb::WhileOpening::wait);
    // Everything but a product found in a catalog may ask the store's source profile or the
    // live source, which can take a while: that is done on a worker.
    if (onIoThread && !(hit && hit->Found)) {
      if (hit && answerFromSyncedCatalog(w, barcode, **config, true, since)) return;
      return request.moveToWorker();
    }
    if (!hit) {
      log::line("data_hub lookup barcode={} error={}", log::q(barcode),
                log::q(hit.error().message));
      if (hubAnswerIsFinal(**config, since)) {
        writeUnavailable(w, barcode, "Локальный Data Hub временно недоступен");
        return;
      }
    } else if (hit->Found && !hit->PriceFound) {
      // The live source is not asked: the store's own catalog knows the product has no price.
      writeUnavailable(w, barcode, "Цена не установлена");
      return;
    } else if (hit->Found) {
      std::string body;
      body.reserve(512);
      appendCatalogReply(body, barcode, *hit, runtimecfg::ShowSecondPrice(**config), kHubSource);
      httpserver::writeJSONText(w, 200, body);
      return;
    } else if (hubAnswerIsFinal(**config, since)) {
      writeNotFound(w, barcode, true);
      return;
    }
  }

  if (onIoThread) {
    if (answerFromSyncedCatalog(w, barcode, **config, false, since)) return;
    return request.moveToWorker();
  }
  if (hubCatalog == nullptr) {
    // Asking a source that was never set up would blame it for what the DataHub cannot do.
    if (std::string why = hubOnlySourceDown(**config); !why.empty()) {
      writeUnavailable(w, barcode, "catalog_hub_unavailable: " + why);
      return;
    }
  }
  Found live = lookupLive(barcode, **config);
  if (!live) {
    writeUnavailable(w, barcode, live.error().message);
  } else if (*live) {
    writeLiveProduct(w, barcode, std::move(**live));
  } else {
    writeNotFound(w, barcode, false);
  }
}

bool ProductService::answerFromSyncedCatalog(httpserver::ResponseWriter& w,
                                             std::string_view barcode,
                                             const runtimecfg::RuntimeConfig& config, bool afterHub,
                                             files::Since since) const {
  if (context_.syncWorker == nullptr ||
      !runtimecfg::IsHTTPMode(runtimecfg::SourceConnectionMode(config))) {
    return false;
  }
  // After a DataHub miss the store gateway's profile decides whether anything else is asked.
  if (afterHub && storeGatewayActiveIfFree(since) != std::optional<bool>(false)) return false;
  auto hit = context_.syncWorker->Lookup(barcode);
  const bool wantSecond = runtimecfg::ShowSecondPrice(config);
  if (!hit || !syncedHitIsFinal(*hit, wantSecond)) return false;
  std::string body;
  body.reserve(512);
  appendCatalogReply(body, barcode, *hit, wantSecond, {});
  httpserver::writeJSONText(w, 200, body);
  return true;
}

}  // namespace scanlume::products
