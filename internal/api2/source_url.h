#pragma once

// The base URL of the 1C HTTP service's sync API, derived from the configured service address
// and the product endpoint template of the same service.

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace scanlume::api2 {

inline constexpr std::string_view kDefaultEndpointTemplate =
    "/hs/scanlume/product?barcode={barcode}";

// The API base URL (usually ending in /hs/scanlume) without a trailing "/", or the error
// "ws_base_url_empty" / "invalid HTTP source URL".
Result<std::string> NormalizeSourceURL(std::string_view baseURL, std::string_view endpointTemplate);

}  // namespace scanlume::api2
