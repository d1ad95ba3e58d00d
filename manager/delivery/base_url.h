#pragma once

#include <string>

#include "manager/shell/data/data_folder.h"

namespace scanlume::manager {

// Where every call to the delivery service goes, and the `server_url` a binding records:
// config.json's "corvel_delivery_url" when it is an http or https address, else the default
// delivery endpoint setting (the one the connector's configuration falls back to). Never ends
// in "/", so paths are appended as they stand.
std::string deliveryBaseURL(const DataFolder& folder);

}  // namespace scanlume::manager
