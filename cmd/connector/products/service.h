#pragma once

// The handlers of the product service over one ProductContext.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/connector/products/mk500_gateway.h"
#include "cmd/connector/products/mk500_terminal.h"
#include "cmd/connector/products/product.h"
#include "cmd/connector/products/routes.h"
#include "cmd/connector/products/store_gateway_check.h"
#include "internal/httpserver/http.h"
#include "internal/runtimecfg/config_cache.h"

namespace scanlume::products {

inline constexpr std::string_view kProductPrefix = "/api/product/";
inline constexpr std::string_view kSourceTestPath = "/api/internal/source-test";
inline constexpr std::string_view kMK500CheckPath = "/api/mk500/check";

class ProductService {
 public:
  explicit ProductService(ProductContext context);

  // GET (any method) /api/product/<barcode> with the terminal's bearer token.
  void product(httpserver::Request& request, httpserver::ResponseWriter& w) const;
  // POST /api/internal/source-test from loopback.
  void sourceTest(httpserver::Request& request, httpserver::ResponseWriter& w) const;
  // Everything under /api/mk500/: the price check answered here, the listed paths passed on
  // to the central service; every reply is counted.
  void mk500Gateway(httpserver::Request& request, httpserver::ResponseWriter& w) const;
  // GET or HEAD /api/mk500/check?barcode=...&device_id=..., admitted by mk500Gateway; the
  // error behind a failure reply.
  std::optional<Error> mk500Check(httpserver::Request& request,
                                  httpserver::ResponseWriter& w) const;

  // Whether the DataHub's source profile makes the store gateway the only source. A profile
  // that cannot be read counts as not. Every change made before `since` is seen, as by the
  // reads of config.json and devices.json that take the same instant: a request passes the one
  // it began at to all of them, so that it looks at the files' change notifications once.
  bool storeGatewayActive(files::Since since = files::now()) const;

 private:
  // The same, without waiting for the DataHub: absent while another of its operations runs.
  std::optional<bool> storeGatewayActiveIfFree(files::Since since) const;
  // Why the DataHub cannot be used, when it cannot and the configuration sets up no live source
  // (it is then the store's only source); "" otherwise.
  std::string hubOnlySourceDown(const runtimecfg::RuntimeConfig& config) const;
  // Whether the DataHub catalog's miss or failure is the answer: the store gateway is active,
  // or the DataHub is the only source.
  bool hubAnswerIsFinal(const runtimecfg::RuntimeConfig& config, files::Since since) const;
  // On the I/O thread, after the DataHub catalog (when there is one, `afterHub`) missed: a hit
  // of the synced catalog that needs nothing else is answered where the request was read.
  // False when the request is to go on on a worker, nothing written.
  bool answerFromSyncedCatalog(httpserver::ResponseWriter& w, std::string_view barcode,
                               const runtimecfg::RuntimeConfig& config, bool afterHub,
                               files::Since since) const;
  Result<runtimecfg::SharedConfig> loadConfig(files::Since since = files::now()) const;
  Found lookupLive(std::string_view barcode, const runtimecfg::RuntimeConfig& config) const;
  std::optional<Error> passMK500(httpserver::Request& request, httpserver::ResponseWriter& w) const;

  ProductContext context_;
  mutable runtimecfg::ConfigCache config_;
  mutable StoreGatewayCheck storeGateway_;
  // The one client towards the central service, its idle connections shared by all terminals.
  std::unique_ptr<httpclient::Client> mk500Proxy_;
  // The records that MK500 ids not seen before may still add (the handlers are const; the
  // limits keep their own lock).
  mutable NewMK500Limits newMK500s_;
};

}  // namespace scanlume::products
