/*
 * Builds the product service from a ProductContext and binds its handlers to three router paths.
 * Requests reach the service through the registered lambdas; the small methods here pass its reads
 * on to the config cache, the store gateway check and the live lookup. The caller's `since` goes
 * through unchanged, so one request can use the same instant for all its file reads.
 */
#include "cmd/connector/products/service.h"

#include "cmd/connector/products/live_source.h"

namespace scanlume::products {

// context_ is declared first in the class and so is ready when the later members read it; the
// moved-from parameter must not be used for them. Without a loadConfig, context_.config is
// dereferenced and must be set.
ProductService::ProductService(ProductContext context)
    : context_(std::move(context)),
      // A loader of the caller's own has no file behind it to watch.
      config_(context_.loadConfig ? std::filesystem::path() : context_.config->configPath(),
              context_.loadConfig ? context_.loadConfig
                                  : runtimecfg::ConfigCache::Loader(
                                        [store = context_.config] { return store->load(); }),
              context_.changes),
      storeGateway_(context_.hubStore, context_.changes),
      mk500Proxy_(std::make_unique<httpclient::Client>(mk500ProxyOptions())) {}

Result<runtimecfg::SharedConfig> ProductService::loadConfig(files::Since since) const {
  return config_.load(since);
}

Found ProductService::lookupLive(std::string_view barcode,
                                 const runtimecfg::RuntimeConfig& config) const {
  // The qualification is needed: inside the class, the plain name finds this method and hides the
  // free function.
  return products::lookupLive(context_.syncWorker, barcode, config);
}

bool ProductService::storeGatewayActive(files::Since since) const {
  return storeGateway_.active(since);
}

std::optional<bool> ProductService::storeGatewayActiveIfFree(files::Since since) const {
  return storeGateway_.activeIfFree(since);
}

void registerProductRoutes(httpserver::Router& router, ProductContext context) {
  // Each handler holds a share of the service, which therefore lives as long as any of them.
  auto service = std::make_shared<const ProductService>(std::move(context));
  // A price found in the store's own catalog is answered where the request was read; the rest
  // moves to a worker (ProductService::product).
  router.handle(
      std::string(kProductPrefix),
      [service](httpserver::Request& request, httpserver::ResponseWriter& w) {
        service->product(request, w);
      },
      httpserver::Runs::quick);
  router.handle(std::string(kSourceTestPath),
                [service](httpserver::Request& request, httpserver::ResponseWriter& w) {
                  service->sourceTest(request, w);
                });
  router.handle(std::string(kMK500Prefix),
                [service](httpserver::Request& request, httpserver::ResponseWriter& w) {
                  service->mk500Gateway(request, w);
                });
}

}  // namespace scanlume::products
