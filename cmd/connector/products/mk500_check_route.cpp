// The MK500 price check: the live source only, answered as KEY=value lines.

#include "cmd/connector/products/mk500_reply.h"
#include "cmd/connector/products/mk500_terminal.h"
#include "cmd/connector/products/service.h"
#include "internal/httpserver/limiters.h"
#include "internal/text/text.h"

namespace scanlume::products {
namespace {

// "^[A-Za-z0-9#_\-.]{3,64}$"
bool validBarcode(std::string_view barcode) {
  if (barcode.size() < 3 || barcode.size() > 64) return false;
  for (char c : barcode) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '#' || c == '_' || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

std::optional<Error> ProductService::mk500Check(httpserver::Request& request,
                                                httpserver::ResponseWriter& w) const {
  // The gateway in front has admitted the caller and the method.
  auto config = loadConfig();
  if (!config) {
    writeGatewayError(w, request, 503, "gateway_config_unavailable", &config.error());
    return config.error();
  }
  // The terminal is recorded even when its barcode is refused.
  if (TouchedDevice touched = touchMK500Device(*context_.devices, newMK500s_, request, false);
      !touched.code.empty()) {
    if (touched.retryAfter.count() > 0) {
      w.header().set("Retry-After", httpserver::retryAfterSeconds(touched.retryAfter));
    }
    writeGatewayError(w, request, touched.status, touched.code);
    return std::nullopt;
  }
  const std::string barcode(text::trim(request.query("barcode")));
  if (!validBarcode(barcode)) {
    writeGatewayError(w, request, 400, "bad_barcode");
    return std::nullopt;
  }
  Found found = lookupLive(barcode, **config);
  if (!found) {
    writeGatewayError(w, request, 503, "connection_error", &found.error());
    return found.error();
  }
  writeTextLines(w, request, 200, mk500CheckLines(barcode, *found ? &**found : nullptr));
  return std::nullopt;
}

}  // namespace scanlume::products
