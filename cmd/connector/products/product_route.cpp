// The CC600 price lookup: the DataHub catalog first, then the live source, unless the store
// gateway is the active source, in which case the DataHub's answer is final.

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

void writeNotFound(httpserver::ResponseWriter& w, const std::string& barcode, bool fromHub) {
  json::Object reply{{"ok", false}, {"error", "not_found"}, {"barcode", barcode}};
  if (fromHub) reply.set("source", kHubSource);
  writeReply(w, 200, std::move(reply));
}

}  // namespace

void ProductService::product(httpserver::Request& request, httpserver::ResponseWriter& w) const {
  // Before anything else: a caller without a token learns nothing, not even about its barcode.
  if (auto device = terminals::authenticateDevice(*context_.devices, request); !device) {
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
  auto config = loadConfig();
  if (!config) {
    httpserver::writeJSON(w, 500, json::Value::object({{"detail", config.error().message}}));
    return;
  }

  if (context_.hubCatalog != nullptr) {
    auto hit = context_.hubCatalog->Lookup(barcode);
    // Everything but a product found in the catalog may ask the store's source profile or the
    // live source, which can take a while: that is done on a worker.
    if (request.onIoThread() && !(hit && hit->Found)) return request.moveToWorker();
    if (!hit) {
      log::line("data_hub lookup barcode={} error={}", log::q(barcode),
                log::q(hit.error().message));
      if (storeGatewayActive()) {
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
      appendCatalogReply(body, barcode, *hit, runtimecfg::ShowSecondPrice(**config));
      httpserver::writeJSONText(w, 200, body);
      return;
    } else if (storeGatewayActive()) {
      writeNotFound(w, barcode, true);
      return;
    }
  }

  if (request.onIoThread()) return request.moveToWorker();
  Found live = lookupLive(barcode, **config);
  if (!live) {
    writeUnavailable(w, barcode, live.error().message);
  } else if (*live) {
    writeLiveProduct(w, barcode, std::move(**live));
  } else {
    writeNotFound(w, barcode, false);
  }
}

}  // namespace scanlume::products
